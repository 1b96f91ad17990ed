// The package as a person gets it: /usr/bin/veydra-app installed from it, run as a normal user
// next to the simulated box, its kill switch turned on through the real /usr/bin/pkexec, the
// installed helper and its polkit action, decided by the real polkitd (tests/support/with-polkit)
// under a rule the test writes, granting or refusing the user. The installed program has no
// automation: the test reads and works it as a screen reader does (../e2e/lib/atspi.mjs), and
// judges the firewall on the wire. Run by tests/package/check through the end-to-end harness,
// with the package installed.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, openSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { screenReader, startAccessibilityBus, stopAccessibilityBus } from "../e2e/lib/atspi.mjs";
import { cleanSlate } from "../e2e/lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "../e2e/lib/host.mjs";
import { poll } from "../e2e/lib/poll.mjs";
import { processTree } from "../e2e/lib/processes.mjs";
import { text } from "../e2e/lib/texts.mjs";
import { startUserBus, stopUserBus, user } from "../e2e/lib/user.mjs";
import { artifactsDir, isRunning, waitForExit } from "../e2e/lib/webdriver.mjs";
import { closeWire, everyProbeOut, noProbeOut, probe } from "../e2e/lib/wire.mjs";

const installed = "/usr/bin/veydra-app";
const action = "com.veydra.desktop.firewall";

const work = mkdtempSync(path.join(tmpdir(), "veydra-installed-"));
chmodSync(work, 0o711);
const log = openSync(path.join(artifactsDir, "installed.log"), "w");
// The whole screen of the harness's display, among the artefacts.
const screenshot = (name) => promisify(execFile)(
    "import", ["-window", "root", path.join(artifactsDir, `installed-${name}.png`)]);

// A rule for polkitd: the test's user gets `result` for turning the switch on. Reading the
// rules and turning the switch off are granted as polkit's defaults grant them to a person in
// an active local session, which the test's user, without a login manager here, is not in.
function ruleFile(name, result) {
    const file = path.join(work, `${name}.rules`);
    writeFileSync(file, `polkit.addRule(function (action, subject) {
    if (subject.user != "${user}") return polkit.Result.NOT_HANDLED;
    if (action.id == "${action}") return polkit.Result.${result};
    if (action.id == "${action}.status" || action.id == "${action}.disable") {
        return polkit.Result.YES;
    }
    return polkit.Result.NOT_HANDLED;
});
`, { mode: 0o644 });
    return file;
}

let userBus;
let a11y;
before(async () => {
    assert.ok(existsSync(installed), `${installed} is not installed`);
    await cleanSlate();
    userBus = await startUserBus(work);
    a11y = await startAccessibilityBus({ sessionBus: userBus.address, runtime: work, home: work,
                                         log });
});
after(async () => {
    await stopAccessibilityBus(a11y);
    await stopUserBus(userBus);
    closeWire();
    rmSync(work, { recursive: true, force: true });
});

// The installed program as the user, with its accessibility bridge on, beside a polkitd that
// reads `rules`; ended with the test. Resolves to the program's PID once its dashboard is there:
// the window module found and the page shown.
async function startInstalled(t, rules) {
    const starter = spawn("tests/support/with-polkit", [
        rules, "scripts/as-user", "--", "env", "-u", "NO_AT_BRIDGE", installed,
    ], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: userBus.address },
         stdio: ["ignore", log, log] });
    t.after(async () => {
        if (isRunning(starter.pid)) starter.kill("SIGTERM");
        await waitForExit(starter.pid);
    });
    const pid = await poll("the installed program", () =>
        processTree(starter.pid).find(({ name }) => name === "veydra-app")?.pid);
    await screenReader(a11y, pid, "--timeout", "30", "wait", "push button",
                       text("fr", "dashboard.pause"));
    return pid;
}

const press = (pid, role, name) => screenReader(a11y, pid, "press", role, name);

// The settings, where the switch is.
async function openSettings(pid) {
    await press(pid, "push button", text("fr", "dashboard.settings"));
    await screenReader(a11y, pid, "wait", "heading", text("fr", "dashboard.settings"));
}

describe("the installed program and the real polkit", () => {
    it("turns the kill switch on and off through pkexec, the helper and a rule granting the user",
       async (t) => {
        const pid = await startInstalled(t, ruleFile("grant", "YES"));
        assert.deepEqual(await probe("host"), everyProbeOut, "nothing blocked before");
        await openSettings(pid);
        await press(pid, "toggle button", text("fr", "killswitch.title"));
        await poll("the rules in force", killSwitchOn, { timeout: 15000 });
        assert.deepEqual(await probe("host"), noProbeOut, "the switch blocks every probe");
        await screenshot("granted");

        await press(pid, "toggle button", text("fr", "killswitch.title"));
        await poll("the rules gone", async () => !(await anyKillSwitchDrop()), { timeout: 15000 });
        assert.deepEqual(await probe("host"), everyProbeOut);
    });

    it("says the authorisation was refused, in the person's words, under a rule refusing the user",
       async (t) => {
        const pid = await startInstalled(t, ruleFile("refuse", "NO"));
        await openSettings(pid);
        await press(pid, "toggle button", text("fr", "killswitch.title"));
        const [said] = await screenReader(a11y, pid, "find-text",
                                          text("fr", "killswitch.error_not_authorized"));
        assert.ok(said, "the refusal is said");
        await screenshot("refused");
        assert.equal(await anyKillSwitchDrop(), false);
        assert.deepEqual(await probe("host"), everyProbeOut, "nothing blocked");
    });
});
