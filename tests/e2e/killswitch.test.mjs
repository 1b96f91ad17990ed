// The kill switch across the program's lives: a second launch leaves a running instance's
// switch on; a start after an instance was killed clears the switch it left.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { appPath, closeApp, isRunning, openApp, waitForExit } from "./lib/webdriver.mjs";

// The program started as a person starts it, its log kept.
function startPlain() {
    const child = spawn(appPath, [], { stdio: ["ignore", "ignore", "pipe"] });
    const program = { child, log: "" };
    child.stderr.on("data", (chunk) => {
        program.log += chunk;
    });
    return program;
}

async function stopPlain(program) {
    if (!program || !isRunning(program.child.pid)) return;
    program.child.kill("SIGTERM");
    await waitForExit(program.child.pid);
}

let first;
let second;
before(cleanSlate);
after(async () => {
    await stopPlain(second);
    if (first && isRunning(first.session.appPid)) {
        await invoke(first.session, "disable_kill_switch");
    }
    await closeApp(first ?? {});
});

describe("the kill switch's owner", () => {
    it("stays on when a second instance starts", async () => {
        first = await openApp("killswitch-first");
        assert.equal((await invoke(first.session, "enable_kill_switch")).ok, true);
        assert.ok(await killSwitchOn());

        second = startPlain();
        await poll("the second instance's start-up", () =>
            second.log.includes(`The kill switch stays on: process ${first.session.appPid} holds it`));
        assert.ok(await killSwitchOn());
        assert.equal((await invoke(first.session, "is_kill_switch_enabled")).value, true);
        await stopPlain(second);
        second = undefined;
    });

    it("is cleared at the next start after its holder was killed", async () => {
        process.kill(first.session.appPid, "SIGKILL");
        await waitForExit(first.session.appPid);
        assert.ok(await killSwitchOn(), "a killed program leaves its switch on until the next start");
        await closeApp(first);
        first = undefined;

        second = startPlain();
        await poll("the abandoned switch to be cleared", async () => !(await anyKillSwitchDrop()));
    });
});
