// The kill switch for a normal user: the program runs as nobody (scripts/as-user) and changes
// the firewall through its privileged helper, started by a stand-in for pkexec whose answer
// the test sets: granted, the prompt dismissed, or authorisation refused.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { restoreBox } from "./lib/box.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { appPath, closeApp, openApp } from "./lib/webdriver.mjs";

const work = mkdtempSync(path.join(tmpdir(), "veydra-killswitch-user-"));
const answerFile = path.join(work, "answer");
const answer = (word) => writeFileSync(answerFile, `${word}\n`);

let app;
before(async () => {
    await restoreBox();
    answer("allow");
    const build = path.dirname(path.dirname(appPath));
    app = await openApp("killswitch-user", {
        wrapper: ["scripts/as-user", "--build", build, "--answer-from", answerFile, "--"],
    });
    await screen.waitForScreen(session(), "dashboard");
    await session().click("#btn-settings");
    await screen.waitForScreen(session(), "settings");
});
after(async () => {
    if (app) {
        answer("allow");
        await invoke(app.session, "disable_kill_switch").catch(() => undefined);
    }
    await closeApp(app ?? {});
    rmSync(work, { recursive: true, force: true });
    await restoreBox();
});

const session = () => app.session;
const switchState = () => session().execute(
    "return document.getElementById('toggle-killswitch').getAttribute('aria-checked');");
const lastToast = () => session().execute(
    "return document.querySelector('#toast-container .toast:last-child')?.textContent ?? null;");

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
});
