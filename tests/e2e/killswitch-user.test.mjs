// The kill switch for a normal user: the program runs as that user (scripts/as-user) and
// changes the firewall through its privileged helper, started by the stand-in for pkexec,
// whose answer the test sets: granted, granted after a wait (a person typing a password),
// the prompt dismissed, or authorisation refused. The program gets a session bus of its user
// that the tests may use too, for its tray and its notifications.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { anyKillSwitchDrop, firewallTool, killSwitchOn } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { processTree } from "./lib/processes.mjs";
import * as screen from "./lib/screen.mjs";
import { text } from "./lib/texts.mjs";
import { findTray, trayProperty } from "./lib/tray.mjs";
import { gid, uid, userBusConfig } from "./lib/user.mjs";
import { appPath, closeApp, openApp, waitForExit } from "./lib/webdriver.mjs";
import { closeWire, everyProbeOut, probe } from "./lib/wire.mjs";

const work = mkdtempSync(path.join(tmpdir(), "veydra-killswitch-user-"));
chmodSync(work, 0o711);
const answerFile = path.join(work, "answer");
const answer = (word) => writeFileSync(answerFile, `${word}\n`);

// A session bus that belongs to the user, as scripts/as-user wants it, and that root may use
// as well: the tests read the program's tray and notifications there.

async function startUserBus() {
    const directory = path.join(work, "bus");
    mkdirSync(directory);
    chownSync(directory, uid, gid);
    writeFileSync(path.join(work, "bus.conf"), userBusConfig);
    const socket = path.join(directory, "socket");
    const bus = spawn("setpriv", [`--reuid=${uid}`, `--regid=${gid}`, "--init-groups",
                                  "dbus-daemon", `--config-file=${path.join(work, "bus.conf")}`,
                                  "--nofork", "--nopidfile", `--address=unix:path=${socket}`],
                      { stdio: "ignore" });
    await poll("the user's session bus", () => {
        if (bus.exitCode !== null) throw new Error(`dbus-daemon ended with ${bus.exitCode}`);
        return existsSync(socket);
    });
    return { bus, address: `unix:path=${socket}` };
}

const sessionBus = process.env.DBUS_SESSION_BUS_ADDRESS;
let userBus;
let services;
let app;
before(async () => {
    await cleanSlate();
    answer("allow");
    userBus = await startUserBus();
    process.env.DBUS_SESSION_BUS_ADDRESS = userBus.address;
    services = await startDesktopServices("--notifications");
    const build = path.dirname(path.dirname(appPath));
    app = await openApp("killswitch-user", {
        wrapper: ["scripts/as-user", "--build", build, "--answer-from", answerFile, "--"],
    });
    await screen.openSettings(session());
});
after(async () => {
    if (app) {
        answer("allow");
        await invoke(app.session, "disable_kill_switch").catch(() => undefined);
    }
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    if (userBus) {
        userBus.bus.kill("SIGTERM");
        await waitForExit(userBus.bus.pid);
    }
    process.env.DBUS_SESSION_BUS_ADDRESS = sessionBus;
    rmSync(work, { recursive: true, force: true });
    closeWire();
    await restoreBox();
});

const session = () => app.session;
const switchState = () => session().execute(
    "return document.getElementById('toggle-killswitch').getAttribute('aria-checked');");
const switchBusy = () => session().execute(
    "return document.getElementById('toggle-killswitch').getAttribute('aria-busy') === 'true';");
const lastToast = () => session().execute(
    "return document.querySelector('#toast-container .toast:last-child')?.textContent ?? null;");
const trayTitle = async () => trayProperty(await findTray(session().appPid), "Title");
// pkexec's stand-in while it holds a request of the program's.
const waitingHelper = () => processTree(session().appPid).some(({ name }) => name === "pkexec");

// Clicks the switch while the stand-in answers `word`; resolves with the toast it caused, if any.
async function flip(word) {
    answer(word);
    const before = await lastToast();
    const wasOn = await switchState();
    await session().click("#toggle-killswitch");
    if (word === "allow") {
        await poll("the switch to change", async () => (await switchState()) !== wasOn);
        return null;
    }
    return poll("the refusal's toast", async () => {
        const toast = await lastToast();
        return toast !== before && toast;
    });
}

describe("the kill switch for a normal user", () => {
    it("runs the program without root's rights", () => {
        const status = readFileSync(`/proc/${session().appPid}/status`, "utf8");
        const uid = status.match(/^Uid:\s+(\d+)/m)[1];
        assert.notEqual(uid, "0");
    });

    it("reaches pkexec's stand-in, set-user-ID for the user's group, which runs only the helper",
       async () => {
        const pkexec = path.join(path.dirname(path.dirname(appPath)), "stand-in-pkexec", "pkexec");
        const file = statSync(pkexec);
        assert.deepEqual({ uid: file.uid, gid: file.gid, mode: file.mode & 0o7777 },
                         { uid: 0, gid, mode: 0o4750 });
        const directory = statSync(path.dirname(pkexec));
        assert.deepEqual({ uid: directory.uid, mode: directory.mode & 0o7777 }, { uid: 0, mode: 0o755 });

        const other = spawnSync("setpriv", [`--reuid=${uid}`, `--regid=${gid}`, "--clear-groups",
                                            pkexec, "/bin/sh", "-c", "echo ran"], { encoding: "utf8" });
        assert.deepEqual({ status: other.status, stdout: other.stdout }, { status: 127, stdout: "" });
    });

    it("changes the firewall through the helper once granted", async () => {
        assert.equal(await flip("allow"), null);
        assert.equal(await switchState(), "true");
        assert.ok(await killSwitchOn());
        assert.equal(await flip("allow"), null);
        assert.equal(await switchState(), "false");
        assert.equal(await anyKillSwitchDrop(), false);
    });

    it("puts the switch back and says why when the prompt is dismissed", async () => {
        assert.equal(await flip("dismiss"), "Autorisation annulée : le kill-switch n'a pas changé.");
        await poll("the switch back off", async () => (await switchState()) === "false");
        assert.equal(await anyKillSwitchDrop(), false);
        await session().screenshot("killswitch-user-dismissed");
    });

    it("keeps the switch on when turning it off is refused", async () => {
        assert.equal(await flip("allow"), null);
        assert.equal(await flip("refuse"), "Autorisation refusée : le kill-switch n'a pas changé.");
        await poll("the switch back on", async () => (await switchState()) === "true");
        assert.ok(await killSwitchOn(), "the rules are still in force");
        assert.equal((await invoke(session(), "is_kill_switch_enabled")).value, true);
        assert.equal(await flip("allow"), null);
        assert.equal(await anyKillSwitchDrop(), false);
    });

    it("says at once that another program removed the rules, and asks before putting them back",
       async () => {
        assert.equal(await flip("allow"), null);
        const untouchedTitle = await trayTitle();
        const notified = services.notifications.length;

        await firewallTool("nft", "flush", "ruleset");
        // The program looks at its rules every 10 s.
        await poll("the settings to say the rules were removed",
                   () => screen.isShown(session(), "#killswitch-removed-note"), { timeout: 12000 });
        assert.equal(await screen.textOf(session(), "#killswitch-status"),
                     "Retiré par un autre programme");
        assert.equal(await switchState(), "false");
        await poll("the tray to say so", async () =>
            (await trayTitle()) === `${untouchedTitle}\n${text("fr", "tray.killswitch_removed")}`);
        await poll("the notification", () => services.notifications.length > notified);
        assert.deepEqual(services.notifications.slice(notified).map((n) => n.summary),
                         [text("fr", "notify.killswitch_removed")]);
        assert.deepEqual(await probe("host"), everyProbeOut, "nothing put back without asking");
        await session().screenshot("killswitch-user-removed");

        assert.equal(await flip("allow"), null);
        assert.ok(await killSwitchOn());
        assert.equal(await screen.isShown(session(), "#killswitch-removed-note"), false);
        assert.equal(await screen.textOf(session(), "#killswitch-status"), "Actif");
        assert.equal(await trayTitle(), untouchedTitle);
        assert.equal(await flip("allow"), null);
    });

    it("keeps answering and following the box while the helper waits for a password", async (t) => {
        const { status } = await control("/control");
        t.after(() => control("/control/status", { wifi_ssid: status.wifi_ssid }));
        answer("allow-after 5");
        await session().click("#toggle-killswitch");
        await poll("the helper's request to be held", waitingHelper);
        assert.equal(await switchBusy(), true, "the switch shows the change pending");

        await session().click("#btn-back-dashboard");
        await screen.waitForScreen(session(), "dashboard");
        await control("/control/status", { wifi_ssid: "Pendant la demande" });
        await poll("the new network on the dashboard", () => session().execute(
            `return [...document.querySelectorAll("#dashboard-content .status-value")]
                 .some((value) => value.textContent === "Pendant la demande");`));
        const reply = await invoke(session(), "get_status");
        assert.equal(reply.ok, true, reply.text);
        assert.equal(reply.value.wifi_ssid, "Pendant la demande");
        assert.ok(waitingHelper(), "all of this while the helper still held the request");

        await session().click("#btn-settings");
        await screen.waitForScreen(session(), "settings");
        await poll("the switch on once granted", async () => (await switchState()) === "true",
                   { timeout: 15000 });
        assert.ok(await killSwitchOn());
        assert.equal(await flip("allow"), null);
    });
});
