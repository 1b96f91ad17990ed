// The program as a screen reader meets it: the session's accessibility bus running (at-spi2-
// core's), a screen reader listening from the start, and the program started as a person starts
// it, as a normal user with its accessibility bridge on and its page in WebKit's sandbox. It is
// read and worked through AT-SPI alone, by a client of pyatspi (lib/screen_reader.py), the
// library screen readers use; no WebDriver, which needs a program built for it and started by
// it. The dashboard's controls are found by role and name in both languages, the box paused by
// their actions, and the waiting screen and the box's return heard from the page's live
// region. The names expected are the page's own texts (ui/src/i18n).

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, chownSync, closeSync, mkdirSync, mkdtempSync, openSync, readFileSync,
         rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { importTypeScript } from "../../ui/import-typescript.mjs";
import { screenReader, spokenInLiveRegions, startAccessibilityBus, startListening,
         stopAccessibilityBus, stopListening } from "./lib/atspi.mjs";
import { restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { linkPresent, plugIn, unplug } from "./lib/link.mjs";
import { poll } from "./lib/poll.mjs";
import { processTree } from "./lib/processes.mjs";
import { gid, startUserBus, stopUserBus, uid } from "./lib/user.mjs";
import { appPath, artifactsDir, isRunning, waitForExit } from "./lib/webdriver.mjs";

const run = promisify(execFile);
const { fr, en } = await importTypeScript(
    'export { fr } from "./src/i18n/fr"; export { en } from "./src/i18n/en";');

const build = path.dirname(path.dirname(appPath));

// The dashboard's controls as a screen reader lists them: role, and the text naming them.
const dashboardControls = [
    ["push button", "dashboard.new_identity"],
    ["push button", "dashboard.reboot"],
    ["push button", "dashboard.pause"],
    ["push button", "dashboard.settings"],
    ["link", "dashboard.check_ip"],
];

// The box's answered pause requests, from the program's side of the link.
const pausesServed = () => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8").split("\n")
    .filter((line) => / 192\.168\.100\.2:\d+ POST \/api\/pause -> 200$/.test(line)).length;

// The whole screen (Xvfb's), kept among the artefacts.
const screenshot = (name) =>
    run("import", ["-window", "root", path.join(artifactsDir, `screen-reader-${name}.png`)]);

function ownedDirectory(directory) {
    mkdirSync(directory, { mode: 0o700 });
    chownSync(directory, uid, gid);
    return directory;
}

let work;
let userBus;
let a11y;
let listener;
let starter;
let pid;
const reader = (...args) => screenReader(a11y, pid, ...args);

before(async () => {
    await cleanSlate();
    work = mkdtempSync(path.join(tmpdir(), "veydra-screen-reader-"));
    chmodSync(work, 0o711);
    mkdirSync(artifactsDir, { recursive: true });
    const log = openSync(path.join(artifactsDir, "screen-reader.log"), "a");
    try {
        userBus = await startUserBus(work);
        a11y = await startAccessibilityBus({
            sessionBus: userBus.address, runtime: ownedDirectory(path.join(work, "runtime")),
            home: ownedDirectory(path.join(work, "home")), log,
        });
        listener = await startListening(a11y);
        // scripts/as-user turns the bridge off for the other tests; here it stays on.
        starter = spawn("scripts/as-user", ["--build", build, "--", "env", "-u", "NO_AT_BRIDGE",
                                            appPath],
                        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: userBus.address },
                          stdio: ["ignore", log, log] });
    } finally {
        closeSync(log);
    }
    pid = await poll("the program", () =>
        processTree(starter.pid).find(({ name }) => name === "veydra-app")?.pid);
});
after(async () => {
    if (listener) {
        writeFileSync(path.join(artifactsDir, "screen-reader-events.jsonl"),
                      listener.events.map((change) => `${JSON.stringify(change)}\n`).join(""));
    }
    if (starter && isRunning(starter.pid)) {
        starter.kill("SIGTERM");
        await waitForExit(starter.pid);
    }
    await stopListening(listener);
    await stopAccessibilityBus(a11y);
    await stopUserBus(userBus);
    if (work) rmSync(work, { recursive: true, force: true });
    if (!(await linkPresent())) await plugIn();
    await restoreBox();
});

// Each control of the dashboard in the language of `texts`, as a screen reader finds it.
async function expectDashboard(texts) {
    for (const [role, key] of dashboardControls) {
        const found = await reader("wait", role, texts[key]);
        assert.ok(found.states.includes("showing"), `${role} "${texts[key]}" not showing`);
    }
}

// The page's live regions: one, polite, saying `text`.
async function expectLiveRegion(text) {
    let found;
    await poll(`the live region to say "${text}"`, async () => {
        found = await reader("live");
        return found.length === 1 && found[0].text === text;
    }).catch((error) => {
        throw new Error(`${error.message}; live regions: ${JSON.stringify(found)}`);
    });
    assert.equal(found[0].attributes.live, "polite");
}

// What the live regions of `politeness` say from now on, as the listener hears it: a function
// answering it.
function hearFromNow(politeness = "polite") {
    const from = listener.events.length;
    return () => spokenInLiveRegions(listener.events.slice(from), politeness);
}

// Waits until the live regions have said `texts`, in order and nothing else.
async function expectHeard(heard, texts) {
    await poll(`the live region to say ${JSON.stringify(texts)}`,
               () => heard().length >= texts.length)
        .catch((error) => {
            throw new Error(`${error.message}; heard ${JSON.stringify(heard())}`);
        });
    assert.deepEqual(heard(), texts);
}

describe("a screen reader's view, through AT-SPI", () => {
    it("finds the program's page, drawn by a normal user's sandboxed web process", async () => {
        const status = readFileSync(`/proc/${pid}/status`, "utf8");
        assert.notEqual(status.match(/^Uid:\s+(\d+)/m)[1], "0");
        const environ = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
        assert.ok(!environ.some((variable) => variable.startsWith("NO_AT_BRIDGE=")));

        const document = await reader("--timeout", "20", "wait", "document web", "Veydra");
        assert.ok(document.states.includes("showing"));
        const tree = processTree(pid);
        const sandboxed = new Set(tree.filter(({ name }) => name === "bwrap")
            .flatMap(({ pid: bwrap }) => processTree(bwrap).map((process) => process.pid)));
        const web = tree.filter(({ name }) => name?.startsWith("WebKitWebProc"));
        assert.ok(web.length > 0, "no web process under the program");
        assert.ok(web.every(({ pid: process }) => sandboxed.has(process)),
                  "a web process outside bubblewrap");
    });

    it("reads the dashboard's controls by role and name, and its live region, in French",
       async () => {
        await expectDashboard(fr);
        await expectLiveRegion(fr["dashboard.connected"]);
        await screenshot("dashboard-fr");
    });

    it("pauses the box through the controls' actions alone, and says so", async (t) => {
        t.after(restoreBox);
        const served = pausesServed();
        const heard = hearFromNow();
        const alerted = hearFromNow("assertive");
        await reader("press", "push button", fr["dashboard.pause"]);
        const question = await reader("wait", "alert", fr["dashboard.pause_warning"]);
        assert.ok(question.states.includes("modal"), "the confirmation is not modal");
        // The question is read out as it comes, as an alert.
        await poll("the question heard", () => alerted().includes(fr["dashboard.pause_warning"]))
            .catch((error) => {
                throw new Error(`${error.message}; heard ${JSON.stringify(alerted())}`);
            });
        await screenshot("pause-question");
        // The dashboard's own "Pause" is out of reach behind the question: one button only.
        await reader("press", "push button", fr["dashboard.pause"]);
        await poll("the box's log to show the pause", () => pausesServed() > served);
        await reader("wait", "push button", fr["dashboard.resume"]);
        await expectHeard(heard, [fr["dashboard.paused"]]);
        await screenshot("paused");
        await restoreBox();
        await reader("wait", "push button", fr["dashboard.pause"]);
        await expectHeard(heard, [fr["dashboard.paused"], fr["dashboard.connected"]]);
    });

    it("hears the waiting screen when the box is unplugged, and its return", async (t) => {
        t.after(async () => {
            if (!(await linkPresent())) await plugIn();
        });
        const heard = hearFromNow();
        await unplug();
        const shown = await reader("find-text", fr["waiting.usb_disconnected"]);
        assert.ok(shown.some(({ attributes }) => attributes.id === "waiting-message"),
                  JSON.stringify(shown));
        await expectHeard(heard, [fr["waiting.usb_disconnected"]]);
        await expectLiveRegion(fr["waiting.usb_disconnected"]);
        await screenshot("waiting");
        await plugIn();
        await expectHeard(heard, [fr["waiting.usb_disconnected"], fr["dashboard.connected"]]);
        await expectDashboard(fr);
        await screenshot("back");
    });

    it("reads the dashboard's controls in English once chosen in the settings", async () => {
        assert.ok(isRunning(pid), "the program ended");
        await reader("press", "push button", fr["dashboard.settings"]);
        // The languages' buttons say their own names, the same in both languages.
        await reader("press", "toggle button", "English");
        await poll("English pressed", async () =>
            (await reader("wait", "toggle button", "English")).states.includes("pressed"));
        await reader("press", "push button", en["setup.back"]);
        await expectDashboard(en);
        await expectLiveRegion(en["dashboard.connected"]);
        await screenshot("dashboard-en");
    });
});
