// The program noticing the box go and come back the way it happens on a desk: the USB link
// unplugged (the veth pair to the box's namespace deleted) and plugged in again, and a box
// that hangs with its link up (the simulator stopped with SIGSTOP). Each test reports how
// long the program took; the bounds only tell the mechanisms apart (the route watch, the
// stream's 15 s silence limit, the 30 s reconnection wait), the figures are in the output.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { linkPresent, plugIn, unplug } from "./lib/link.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

const run = promisify(execFile);
const boxNamespace = process.env.VEYDRA_BOX_NS;

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("link");
    await screen.waitForScreen(app.session, "dashboard");
});
after(async () => {
    await closeApp(app ?? {});
});

// The simulator: the one process of that name in the box's namespace.
async function boxPid() {
    const { stdout } = await run("ip", ["netns", "pids", boxNamespace]);
    const pids = stdout.split("\n").filter(Boolean).map(Number);
    const pid = pids.find((p) => {
        try {
            return readFileSync(`/proc/${p}/comm`, "utf8").trim() === "veydra-box-sim";
        } catch {
            return false;
        }
    });
    assert.ok(pid, "the simulated box runs");
    return pid;
}

// How long, in ms, until the page switches to `name` (the switch itself, not the end of its
// slide), after `action`.
async function timeUntilScreen(name, action, timeout) {
    const started = Date.now();
    await action();
    await poll(`the ${name} screen`, () => app.session.execute(
        "return document.querySelector('.screen.active')?.id === arguments[0] + '-screen';",
        name), { timeout, interval: 20 });
    return Date.now() - started;
}

const programLog = () => app.driver.log();

describe("the box's link", () => {
    it("is noticed at once when the box is unplugged", async (t) => {
        t.after(async () => {
            if (!(await linkPresent())) await plugIn();
        });
        const elapsed = await timeUntilScreen("waiting", unplug, 15000);
        t.diagnostic(`unplugged → waiting screen: ${elapsed} ms`);
        assert.ok(elapsed < 5000, `took ${elapsed} ms`);
        assert.match(programLog(), /SSE stream error: the route to the box went away/);
    });

    it("is tried at once when plugged in during a 30 s wait", async (t) => {
        if (await linkPresent()) {
            await screen.waitForScreen(app.session, "dashboard");
            await unplug();
        }
        t.after(async () => {
            if (!(await linkPresent())) await plugIn();
        });
        const waits = () => programLog().split("Retrying SSE connection in 30s").length - 1;
        const before30 = waits();
        await poll("a 30 s wait", () => waits() > before30, { timeout: 60000, interval: 250 });

        const elapsed = await timeUntilScreen("dashboard", plugIn, 30000);
        t.diagnostic(`plugged in during a 30 s wait → dashboard: ${elapsed} ms`);
        assert.ok(elapsed < 10000, `took ${elapsed} ms`);
    });

    it("counts a box that hangs with its link up as gone once its stream is silent",
       async (t) => {
        await screen.waitForScreen(app.session, "dashboard");
        const pid = await boxPid();
        t.after(() => process.kill(pid, "SIGCONT"));
        const elapsed = await timeUntilScreen("waiting", () => process.kill(pid, "SIGSTOP"),
                                              30000);
        t.diagnostic(`box stopped → waiting screen: ${elapsed} ms`);
        assert.ok(elapsed >= 14000 && elapsed < 20000, `took ${elapsed} ms`);
        assert.match(programLog(), /SSE stream error: the server sent nothing for 15000 ms/);

        process.kill(pid, "SIGCONT");
        await screen.waitForScreen(app.session, "dashboard", 40000);
    });
});
