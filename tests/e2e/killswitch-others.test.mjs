// Other programs changing the firewall while the kill switch is on. What they usually do to
// iptables' rules (flushing them, ufw's reload) leaves the switch holding, on the wire; one
// that flushes every rule (`nft flush ruleset`) takes the switch's rules too: the program
// notices, says so (its change event, a notification) and, running as root, puts them back.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { firewallTool, killSwitchTable, ufw } from "./lib/host.mjs";
import { invoke, recordedEvents, recordEvents } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { lockFile } from "./lib/program-files.mjs";
import { text } from "./lib/texts.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";
import { closeWire, noProbeOut, probe } from "./lib/wire.mjs";

let app;
let services;
before(async () => {
    await cleanSlate();
    services = await startDesktopServices("--notifications");
    app = await openApp("killswitch-others");
    await screen.waitForScreen(app.session, "dashboard");
    await recordEvents(app.session, ["kill-switch-changed"]);
});
after(async () => {
    if (app) await invoke(app.session, "disable_kill_switch").catch(() => undefined);
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    closeWire();
});

async function setSwitch(on) {
    const reply = await invoke(app.session, on ? "enable_kill_switch" : "disable_kill_switch");
    assert.deepEqual({ ok: reply.ok, value: reply.value }, { ok: true, value: null }, reply.text);
}

const flushIptables = async () => {
    await firewallTool("iptables", "-F");
    await firewallTool("ip6tables", "-F");
};

// What other programs do to the firewall, each with what must be in place first and what is
// taken away after.
const otherPrograms = [
    { name: "iptables -F and ip6tables -F", act: flushIptables },
    { name: "ufw reload", before: () => ufw("--force", "enable"), act: () => ufw("reload"),
      after: () => ufw("--force", "disable") },
    { name: "ufw enabled", act: () => ufw("--force", "enable"),
      after: () => ufw("--force", "disable") },
    { name: "ufw disabled", before: () => ufw("--force", "enable"),
      act: () => ufw("--force", "disable") },
];

describe("other programs changing the firewall while the kill switch is on", () => {
    for (const other of otherPrograms) {
        it(`leave it holding: ${other.name}`, async (t) => {
            await other.before?.();
            if (other.after) t.after(other.after);
            t.after(() => setSwitch(false));
            await setSwitch(true);
            const seen = (await recordedEvents(app.session)).length;
            await other.act();
            assert.deepEqual(await probe("host"), noProbeOut);
            assert.notEqual(await killSwitchTable(), null);
            assert.equal((await invoke(app.session, "is_kill_switch_enabled")).value, true);
            assert.deepEqual(await recordedEvents(app.session, seen), [], "no change was heard");
        });
    }

    it("nft flush ruleset: said at once, and the rules put back", async (t) => {
        t.after(() => setSwitch(false));
        await setSwitch(true);
        const seen = (await recordedEvents(app.session)).length;
        const notified = services.notifications.length;

        await firewallTool("nft", "flush", "ruleset");
        // The program looks at its rules every 10 s.
        const changes = await poll("the program to notice and put the rules back", async () => {
            const heard = await recordedEvents(app.session, seen);
            return heard.length >= 2 && heard.map((event) => event.payload);
        }, { timeout: 12000 });
        assert.deepEqual(changes, [{ enabled: false, ipv6_covered: true, removed: true },
                                   { enabled: true, ipv6_covered: true, removed: false }]);
        assert.deepEqual(await probe("host"), noProbeOut, "the rules are back");
        assert.notEqual(await killSwitchTable(), null);
        assert.ok(existsSync(lockFile));
        await screen.waitForText(app.session, "#killswitch-status", "Actif");

        await poll("the notifications", () => services.notifications.length >= notified + 2);
        assert.deepEqual(services.notifications.slice(notified).map((n) => n.summary),
                         [text("fr", "notify.killswitch_removed"),
                          text("fr", "notify.killswitch_restored")]);
        await app.session.screenshot("killswitch-others-restored");
    });
});
