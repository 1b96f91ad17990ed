// An administrator's firewall rules beside the kill switch: the program touches nothing of them
// at its start, turning the switch on and off, or clearing at its next start a switch that a
// killed instance left, even where they look like rules the switch itself could have made.
// Their DROP rules sit behind matches the tests never send to (203.0.113.0/24,
// 2001:db8:ffff::/48), so that they cannot cut the tests off.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { firewallTool, iptablesRules, killSwitchTable, loadNftables } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { lockFile } from "./lib/program-files.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp, waitForExit } from "./lib/webdriver.mjs";
import { closeWire, everyProbeOut, noProbeOut, probe } from "./lib/wire.mjs";

// Each tool's rules, in the order they are made; a chain of the administrator's own holds the
// catch-all DROP.
const adminRules = {
    iptables: [
        ["-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"],
        ["-A", "OUTPUT", "-d", "192.168.100.1/32", "-j", "ACCEPT"],
        ["-N", "admin-guard"],
        ["-A", "admin-guard", "-o", "lo", "-j", "ACCEPT"],
        ["-A", "admin-guard", "-d", "192.168.100.1/32", "-j", "ACCEPT"],
        ["-A", "admin-guard", "-j", "DROP"],
        ["-A", "OUTPUT", "-d", "203.0.113.0/24", "-j", "admin-guard"],
        ["-A", "OUTPUT", "-d", "203.0.113.7/32", "-j", "DROP"],
        ["-A", "FORWARD", "-d", "203.0.113.0/24", "-j", "DROP"],
    ],
    ip6tables: [
        ["-A", "OUTPUT", "-o", "lo", "-j", "ACCEPT"],
        ["-N", "admin-guard"],
        ["-A", "admin-guard", "-o", "lo", "-j", "ACCEPT"],
        ["-A", "admin-guard", "-j", "DROP"],
        ["-A", "OUTPUT", "-d", "2001:db8:ffff::/48", "-j", "admin-guard"],
        ["-A", "OUTPUT", "-d", "2001:db8:ffff::7/128", "-j", "DROP"],
    ],
};
// And a table of nftables' own.
const adminTable = `table inet admin_guard {
    chain output {
        type filter hook output priority filter; policy accept;
        ip daddr 203.0.113.9 drop
        ip6 daddr 2001:db8:ffff::9 drop
    }
}`;

// Everything the administrator made, as the tools list it.
const adminState = async () => ({
    ...(await iptablesRules()),
    nft: await firewallTool("nft", "list", "table", "inet", "admin_guard"),
});

let app;
let expected;
before(async () => {
    await cleanSlate();
    for (const [tool, rules] of Object.entries(adminRules)) {
        for (const rule of rules) await firewallTool(tool, ...rule);
    }
    await loadNftables(adminTable);
    expected = await adminState();
});
after(async () => {
    if (app) await invoke(app.session, "disable_kill_switch").catch(() => undefined);
    await closeApp(app ?? {});
    for (const tool of Object.keys(adminRules)) {
        for (const chain of ["OUTPUT", "FORWARD", "admin-guard"]) await firewallTool(tool, "-F", chain);
        await firewallTool(tool, "-X", "admin-guard");
    }
    await firewallTool("nft", "delete", "table", "inet", "admin_guard");
    closeWire();
});

// The program has started once its dashboard follows the box: its start-up clean-up is done.
async function start(name) {
    app = await openApp(name);
    await screen.waitForScreen(app.session, "dashboard");
}

async function setSwitch(on) {
    const reply = await invoke(app.session, on ? "enable_kill_switch" : "disable_kill_switch");
    assert.deepEqual({ ok: reply.ok, value: reply.value }, { ok: true, value: null }, reply.text);
}

describe("an administrator's rules beside the kill switch", () => {
    it("are left as they were by the program's start", async () => {
        await start("killswitch-admin-rules");
        assert.deepEqual(await adminState(), expected);
    });

    it("are left as they were by turning the switch on, then off", async () => {
        await setSwitch(true);
        assert.deepEqual(await probe("host"), noProbeOut);
        assert.deepEqual(await adminState(), expected);
        await setSwitch(false);
        assert.deepEqual(await probe("host"), everyProbeOut);
        assert.deepEqual(await adminState(), expected);
    });

    it("are left as they were when the next start clears a killed program's switch", async () => {
        await setSwitch(true);
        process.kill(app.session.appPid, "SIGKILL");
        await waitForExit(app.session.appPid);
        await closeApp(app);
        app = undefined;
        assert.deepEqual(await probe("host"), noProbeOut, "a killed program's switch stays on");
        assert.ok(existsSync(lockFile));

        await start("killswitch-admin-rules-next");
        await poll("the abandoned switch to be cleared",
                   async () => (await killSwitchTable()) === null && !existsSync(lockFile));
        assert.deepEqual(await probe("host"), everyProbeOut);
        assert.deepEqual(await adminState(), expected);
    });
});
