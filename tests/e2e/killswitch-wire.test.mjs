// The kill switch on the wire (lib/wire.mjs): what the host sends to the outside gets out with
// the switch off and not with it on, IPv4 and IPv6, UDP and TCP, whatever else the firewall
// accepts (ufw's defaults, an administrator's accept rules); so does what a guest the host
// routes sends; loopback and the box stay reachable, and the dashboard keeps following the box.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { boxUrl, control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { firewallTool, ufw } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";
import { closeWire, everyProbeOut, loopbackReached, noProbeOut, probe, runInGuest } from "./lib/wire.mjs";

const machineUfwSettings = readFileSync("/etc/ufw/ufw.conf", "utf8");

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("killswitch-wire");
    await screen.waitForScreen(app.session, "dashboard");
});
after(async () => {
    if (app) await invoke(app.session, "disable_kill_switch").catch(() => undefined);
    await closeApp(app ?? {});
    closeWire();
    await restoreBox();
});

// The dashboard's WiFi row, which shows the network the box is on.
const wifiShown = () => app.session.execute(
    `return [...document.querySelectorAll("#dashboard-content .status-row")]
         .find((row) => row.querySelector(".status-label")?.textContent === "WiFi")
         ?.querySelector(".status-value")?.textContent ?? null;`);

async function setSwitch(on) {
    const reply = await invoke(app.session, on ? "enable_kill_switch" : "disable_kill_switch");
    assert.deepEqual({ ok: reply.ok, value: reply.value }, { ok: true, value: null }, reply.text);
}

// The switch holds what `from` sends: everything gets out before it is turned on (the probe
// works), nothing while it is on, everything again once it is off.
async function expectHeldOnlyWhileOn(from) {
    assert.deepEqual(await probe(from), everyProbeOut, "the switch off");
    await setSwitch(true);
    assert.deepEqual(await probe(from), noProbeOut, "the switch on");
    await setSwitch(false);
    assert.deepEqual(await probe(from), everyProbeOut, "the switch off again");
}

// An administrator's rules that accept every packet leaving, inserted at the head of OUTPUT.
const acceptRules = [["OUTPUT", "-p", "udp", "-j", "ACCEPT"], ["OUTPUT", "-j", "ACCEPT"]];
const eachAcceptRule = async (verb) => {
    for (const tool of ["iptables", "ip6tables"]) {
        for (const rule of acceptRules) await firewallTool(tool, verb, ...rule);
    }
};

// The firewalls that run beside the switch, each put in place before its case and removed after.
const neighbours = [
    { name: "no other firewall", add: async () => undefined, remove: async () => undefined },
    { name: "ufw enabled with its defaults (every new outgoing connection accepted)",
      add: () => ufw("--force", "enable"), remove: () => ufw("--force", "disable") },
    { name: "an administrator's rules accepting every outgoing packet",
      add: () => eachAcceptRule("-I"), remove: () => eachAcceptRule("-D") },
];

describe("the kill switch on the wire", () => {
    for (const neighbour of neighbours) {
        it(`holds what the host sends, with ${neighbour.name}`, async (t) => {
            await neighbour.add();
            t.after(neighbour.remove);
            await expectHeldOnlyWhileOn("host");
        });
    }

    it("holds what a guest the host routes sends, and lets the guest reach the box", async (t) => {
        t.after(() => setSwitch(false));
        await expectHeldOnlyWhileOn("guest");
        await setSwitch(true);
        const answer = await runInGuest("curl", "-sS", "--max-time", "10", "-o", "/dev/null",
                                        "-w", "%{http_code}", `${boxUrl}/api/update/status`);
        assert.equal(answer, "200");
    });

    it("leaves loopback and the box reachable while on: the dashboard follows the box", async (t) => {
        const { status } = await control("/control");
        t.after(async () => {
            await control("/control/status", { wifi_ssid: status.wifi_ssid });
            await setSwitch(false);
        });
        await setSwitch(true);
        assert.deepEqual(await probe("host"), noProbeOut);
        assert.deepEqual(await loopbackReached(), { ipv4: true, ipv6: true });
        const reply = await fetch(`${boxUrl}/api/update/status`, { signal: AbortSignal.timeout(10000) });
        assert.equal(reply.status, 200);

        await control("/control/status", { wifi_ssid: "Réseau derrière le kill-switch" });
        await poll("the new network on the dashboard",
                   async () => (await wifiShown()) === "Réseau derrière le kill-switch");
        await app.session.screenshot("killswitch-wire-on");
    });

    it("leaves the machine's own ufw settings as they were", () => {
        assert.equal(readFileSync("/etc/ufw/ufw.conf", "utf8"), machineUfwSettings);
    });
});
