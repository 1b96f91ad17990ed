// The kill switch as the program ends in order: its window closed, SIGTERM (a session's
// logout), SIGINT (Ctrl-C). Each turns the switch off on its way out: what the host sends
// gets out again, and no lock file is left.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { killSwitchTable } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { lockFile } from "./lib/program-files.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp, waitForExit } from "./lib/webdriver.mjs";
import { closeWire, everyProbeOut, noProbeOut, probe } from "./lib/wire.mjs";

const endings = [
    { name: "its window is closed", end: (session) => session.closeWindow() },
    { name: "it gets SIGTERM", end: (session) => process.kill(session.appPid, "SIGTERM") },
    { name: "it gets SIGINT", end: (session) => process.kill(session.appPid, "SIGINT") },
];

before(cleanSlate);
after(() => closeWire());

describe("the kill switch as the program ends", () => {
    for (const { name, end } of endings) {
        it(`goes off when ${name}`, async (t) => {
            const app = await openApp(`killswitch-exit-${name}`);
            t.after(() => closeApp(app));
            await screen.waitForScreen(app.session, "dashboard");
            const enabled = await invoke(app.session, "enable_kill_switch");
            assert.equal(enabled.ok, true, enabled.text);
            assert.deepEqual(await probe("host"), noProbeOut);
            assert.ok(existsSync(lockFile));

            await end(app.session);
            await waitForExit(app.session.appPid);
            assert.deepEqual(await probe("host"), everyProbeOut);
            assert.equal(await killSwitchTable(), null);
            assert.equal(existsSync(lockFile), false);
        });
    }
});
