// The settings screen in the real program: the kill switch on the firewall of the program's
// namespace, the autostart entry, the language row, the box's update, and the application's
// update check where no update server can be reached.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { after, before, beforeEach, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { poll } from "./lib/poll.mjs";
import { autostartEntry } from "./lib/program-files.mjs";
import * as screen from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("settings");
});
// Each test on a settings screen of its own, without the last one's toasts or answers.
beforeEach(async () => {
    await screen.reloadPage(session());
    await screen.openSettings(session());
});
after(async () => {
    await screen.setStoredLanguage(app.session, "fr").catch(() => undefined);
    await closeApp(app ?? {});
    await restoreBox();
});

const session = () => app.session;
const switchState = (id) => session().execute(
    "return document.getElementById(arguments[0]).getAttribute('aria-checked');", id);

describe("settings", () => {
    it("shows its seven groups", async () => {
        const titles = await session().execute(
            `return [...document.querySelectorAll("#settings-content .settings-group-title")]
                 .map((title) => title.textContent);`);
        assert.deepEqual(titles, ["Bridges obfs4", "WiFi", "Kill-Switch",
                                  "Lancement automatique au démarrage", "Langue", "Mises à jour",
                                  "Rapport de diagnostic"]);
        await session().screenshot("settings-fr");
        await screen.expectAccessible(session(), "the settings screen");
    });

    it("turns the kill switch on and off on the host's firewall, IPv4 and IPv6", async (t) => {
        t.after(async () => {
            if (await anyKillSwitchDrop()) await session().click("#toggle-killswitch");
        });
        assert.equal(await switchState("toggle-killswitch"), "false");
        await session().click("#toggle-killswitch");
        await poll("the kill switch's rules", killSwitchOn);
        assert.equal(await switchState("toggle-killswitch"), "true");

        await session().click("#btn-back-dashboard");
        await screen.waitForScreen(session(), "dashboard");
        await screen.waitForText(session(), "#killswitch-status", "Actif");
        await session().click("#btn-settings");
        await screen.waitForScreen(session(), "settings");
        await poll("the switch shown on", async () => (await switchState("toggle-killswitch")) === "true");

        await session().click("#toggle-killswitch");
        await poll("the rules removed", async () => !(await anyKillSwitchDrop()));
        assert.equal(await switchState("toggle-killswitch"), "false");
    });

    it("writes and removes the autostart entry", async () => {
        assert.equal(existsSync(autostartEntry), false);
        await session().click("#toggle-autostart");
        await poll("the autostart entry", () => existsSync(autostartEntry));
        await poll("the switch on", async () => (await switchState("toggle-autostart")) === "true");
        await session().click("#toggle-autostart");
        await poll("the entry removed", () => !existsSync(autostartEntry));
        await poll("the switch off", async () => (await switchState("toggle-autostart")) === "false");
    });

    it("checks for the box's update, shows its changelog literally, and installs it", async () => {
        await control("/control/faults", {
            path: "/api/update/check",
            body: JSON.stringify({ available: true, version: "2.0.0",
                                   changelog: "Faster start\n<b>Safer</b> bridges" }),
        });
        await control("/control/faults", {
            path: "/api/update/apply", body: '{"ok":true,"rebooting":true}',
        });
        await session().click("#btn-check-pi-update");
        await screen.waitForText(session(), "#pi-update-status",
                                 "Mise à jour du boîtier disponible (v2.0.0)");
        const changelog = await session().execute(
            `const block = document.querySelector("#pi-update-status + .changelog");
             return { text: block.textContent, bold: block.querySelector("b") !== null,
                      lines: Math.round(block.getBoundingClientRect().height /
                                        parseFloat(getComputedStyle(block).lineHeight)) };`);
        assert.deepEqual(changelog, { text: "Faster start\n<b>Safer</b> bridges", bold: false, lines: 2 });
        await session().execute(
            `document.getElementById("btn-install-pi-update").scrollIntoView({ block: "end" });`);
        await session().screenshot("settings-box-update-fr");
        await session().click("#btn-install-pi-update");
        await screen.waitForModal(session());
        await session().click("#modal-confirm");
        await screen.waitForText(session(), "#btn-install-pi-update", "Redémarrage du boîtier…");
        await screen.waitForText(session(), "#toast-container .toast", "Mise à jour installée. Redémarrage…");
    });

    it("says in the person's words why the box refused a network, with the box's own", async (t) => {
        t.after(() => control("/control/clear", {}));
        const said = 'SSID "Café" <b>not allowed</b>';
        await control("/control/faults", {
            path: "/api/wifi", status: 400, body: JSON.stringify({ error: "ssid_rejected", message: said }),
        });
        await session().click("#btn-scan-wifi");
        await screen.waitForShown(session(), "#wifi-scan-results .wifi-network", 15000);
        await session().click("#wifi-scan-results .wifi-network");
        await screen.waitForShown(session(), "#wifi-password");
        await session().type("#wifi-password", "secret");
        await session().click("#btn-connect-wifi");
        await screen.waitForText(session(), "#wifi-connect-error", `Le boîtier a refusé la demande : « ${said} »`);
        const error = await session().execute(
            `const error = document.getElementById("wifi-connect-error");
             return { shown: !error.hidden, markup: error.childElementCount };`);
        assert.deepEqual(error, { shown: true, markup: 0 });
        await session().execute(
            `document.getElementById("wifi-connect-error").scrollIntoView({ block: "center" });`);
        await session().screenshot("settings-wifi-refused-fr");
        await session().click("#btn-wifi-back");
        await screen.waitForShown(session(), "#btn-scan-wifi");
    });

    it("says so when the application's update server cannot be reached", async () => {
        await session().click("#btn-check-update");
        await screen.waitForText(session(), "#app-update-status",
                                 "Impossible de vérifier les mises à jour", 20000);
    });

    it("switches its language from its own row", async () => {
        await session().click('#settings-content .lang-row [data-locale="en"]');
        await screen.waitForText(session(), "#settings-content #settings-language-title", "Language");
        assert.equal(await screen.textOf(session(), "#settings-header h1"), "Settings");
        await session().screenshot("settings-en");
        await screen.expectAccessible(session(), "the settings screen in English");
        await session().click('#settings-content .lang-row [data-locale="fr"]');
        await screen.waitForText(session(), "#settings-content #settings-language-title", "Langue");
    });
});
