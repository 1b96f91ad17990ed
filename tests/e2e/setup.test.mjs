// The setup wizard in the real program, taking a new box (the simulated one, set back to not
// set up) through its WiFi and bridges to the dashboard.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { control, resetBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

// The simulated box as a new one.
const newBox = { setup_done: false, wifi_connected: false, wifi_ssid: "", bridges_count: 0 };

let app;
before(async () => {
    await cleanSlate();
    await control("/control/status", newBox);
    app = await openApp("setup");
});
after(async () => {
    await screen.setStoredLanguage(app.session, "fr").catch(() => undefined);
    await closeApp(app ?? {});
    await resetBox();
});

const session = () => app.session;
const $text = (selector) => screen.textOf(session(), selector);
const boxStatus = async () => (await control("/control")).status;

// Waits for the scan's networks and chooses the one named `ssid`.
async function chooseNetwork(ssid) {
    await screen.waitForShown(session(), "#setup-content .wifi-network-item:nth-child(4)", 15000);
    const names = await session().execute(
        `return [...document.querySelectorAll("#setup-content .wifi-network-item")]
             .map((card) => card.dataset.ssid);`);
    const index = names.indexOf(ssid);
    assert.ok(index >= 0, `"${ssid}" among ${JSON.stringify(names)}`);
    await session().click(`#setup-content .wifi-network-item:nth-child(${index + 1})`);
    await screen.waitForShown(session(), "#password");
}

async function submitPassword(password) {
    await session().clear("#password");
    await session().type("#password", `${password}\uE007`);  // Enter submits the step
}

// The networks the simulated box finds; one of them carries markup in its name.
let networks;

describe("the wizard", () => {
    it("opens on a box that is not set up and lists its networks in the box's order", async () => {
        await screen.waitForScreen(session(), "setup");
        await screen.waitForShown(session(), "#setup-content .wifi-network-item:nth-child(4)", 15000);
        networks = await session().execute(
            `return [...document.querySelectorAll("#setup-content .wifi-network-item")]
                 .map((card) => card.querySelector(".wifi-ssid").textContent);`);
        const scanned = await fetch(`${process.env.VEYDRA_BOX_URL}/api/wifi/scan`,
                                    { signal: AbortSignal.timeout(10000) }).then((r) => r.json());
        assert.deepEqual(networks, scanned.networks.map((n) => n.ssid));
        await session().screenshot("setup-wifi-fr");
        await screen.expectAccessible(session(), "the wizard's WiFi step");
    });

    it("shows the banner when the box does not join within 15 s", async () => {
        await chooseNetwork(networks.find((n) => /[<&"]/.test(n)) ?? networks[0]);
        await submitPassword("wrong-password");
        assert.equal(await $text("#btn-wifi-submit"), "Connexion en cours…");
        await screen.waitForText(session(), "#wifi-error .error-message",
                                 "Impossible de se connecter au réseau. Vérifiez le mot de passe.",
                                 25000);
        assert.equal(await $text("#btn-wifi-submit"), "Continuer →");
        await session().screenshot("setup-wifi-failed-fr");
        await screen.expectAccessible(session(), "the association banner");
    });

    it("joins with the right password, refuses a bad bridge line, sends good ones, ends on the dashboard",
       async () => {
        const ssid = networks.find((n) => /[<&"]/.test(n)) ?? networks[0];
        await submitPassword("secret");
        await screen.waitForShown(session(), "#bridges", 20000);
        assert.equal((await boxStatus()).wifi_ssid, ssid);
        await session().screenshot("setup-bridges-fr");
        await screen.expectAccessible(session(), "the wizard's bridges step");

        await session().type("#bridges", "webtunnel bridge.example.org:443 url=https://x");
        await session().click("#btn-bridges-submit");
        await screen.waitForText(session(), "#bridges-error .error-message",
                                 "Format de bridges invalide. Consultez bridges.torproject.org.");
        assert.equal((await boxStatus()).bridges_count, 0);

        await session().clear("#bridges");
        // Two lines, the second after the Enter key.
        await session().type("#bridges", "obfs4 10.1.2.3:443 AAAA cert=x iat-mode=0\uE007" +
                                         "obfs4 10.4.5.6:80 BBBB cert=y iat-mode=0");
        await session().click("#btn-bridges-submit");
        await screen.waitForShown(session(), "#setup-content .setup-success");
        await session().screenshot("setup-success-fr");
        await screen.waitForScreen(session(), "dashboard");
        const box = await boxStatus();
        assert.deepEqual([box.setup_done, box.bridges_count], [true, 2]);
    });

    it("skips the bridges, in English", async () => {
        // A new box again: the page meets it on the waiting screen, as after a factory reset.
        await control("/control/status", { ...newBox, wifi_connected: true, wifi_ssid: "HomeNet" });
        await control("/control/stream/drop", {});
        await screen.waitForScreen(session(), "setup", 20000);
        await session().click('#lang-switcher [data-locale="en"]');
        await screen.waitForText(session(), "#setup-content h2", "WiFi Connection");
        await chooseNetwork("HomeNet");
        await session().screenshot("setup-wifi-en");
        await submitPassword("secret");
        await screen.waitForShown(session(), "#bridges", 20000);
        assert.equal(await $text("#btn-bridges-skip"), "Skip");
        await session().screenshot("setup-bridges-en");
        await session().click("#btn-bridges-skip");
        await screen.waitForShown(session(), "#setup-content .setup-success");
        assert.equal(await $text("#setup-content .success-title"), "Your box is configured!");
        await session().screenshot("setup-success-en");
        await screen.waitForScreen(session(), "dashboard");
        await poll("the box to be set up", async () => (await boxStatus()).setup_done);
        assert.equal((await boxStatus()).bridges_count, 0);
    });
});
