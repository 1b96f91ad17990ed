// The settings screen: bridges, the WiFi panel, the two switches, the language row and the
// two update checks.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

// A page on the settings screen, its back end answering with `commands`.
async function settings(commands = {}) {
    view = await loadPage({ commands: { "autostart.is_enabled": () => false, ...commands } });
    view.emit("navigate-settings");
    await view.settle();
    assert.equal(view.modules.page.currentScreen, "settings");
    return view;
}

const $ = (selector) => view.document.querySelector(`#settings-content ${selector}`);
const scanButton = () => $("#btn-scan-wifi");
const area = () => $("#wifi-scan-results");

describe("bridges", () => {
    test("a line the rule refuses reddens the field for 2 s and sends nothing", async () => {
        const sent = [];
        await settings({ setup_bridges: (args) => { sent.push(plain(args)); return { ok: true }; } });
        $("#bridges-input").value = "obfs4 192.168.1.1 ABCD";
        view.click($("#btn-save-bridges"));
        assert.ok($("#bridges-input").classList.contains("input-invalid"));
        await view.clock.tick(2000);
        assert.ok(!$("#bridges-input").classList.contains("input-invalid"));
        $("#bridges-input").value = "   ";
        view.click($("#btn-save-bridges"));
        await view.settle();
        assert.deepEqual(sent, []);

        $("#bridges-input").value = " webtunnel example.org:443 url=x \n";
        view.click($("#btn-save-bridges"));
        await view.settle();
        assert.deepEqual(sent, [{ bridges: "webtunnel example.org:443 url=x", skip: false }]);
        assert.equal($("#btn-save-bridges").textContent, "Bridges enregistrées");
        assert.equal($("#btn-save-bridges").disabled, true);
        await view.clock.tick(2000);
        assert.equal($("#btn-save-bridges").textContent, "Enregistrer les bridges");
        assert.equal($("#btn-save-bridges").disabled, false);
    });
});

describe("WiFi panel", () => {
    const networks = [{ ssid: 'Bob\'s "net" & <co>', signal: 90, security: "WPA2" }, { ssid: "Two", signal: 20, security: "Open" }];

    test("scan, results, clear; a cancelled scan's late answer is dropped", async () => {
        let answer;
        await settings({ scan_wifi: () => new Promise((resolve) => { answer = resolve; }) });
        const panel = () => ({
            label: scanButton().textContent,
            spinner: !!area().querySelector(".spinner"),
            rows: area().querySelectorAll(".wifi-network").length,
        });
        const steps = [];
        view.click(scanButton());
        steps.push(["scanning", panel()]);
        answer(networks);
        await view.settle();
        steps.push(["results", panel()]);
        view.click(scanButton());
        steps.push(["cleared", panel()]);
        view.click(scanButton());
        view.click(scanButton());
        steps.push(["cancelled", panel()]);
        answer(networks);
        await view.settle();
        steps.push(["late answer", panel()]);
        assert.deepEqual(steps, [
            ["scanning", { label: "Annuler", spinner: true, rows: 0 }],
            ["results", { label: "Annuler", spinner: false, rows: 2 }],
            ["cleared", { label: "Scanner", spinner: false, rows: 0 }],
            ["cancelled", { label: "Scanner", spinner: false, rows: 0 }],
            ["late answer", { label: "Scanner", spinner: false, rows: 0 }],
        ]);
    });

    test("lists networks literally; an empty scan stays in results; a failure goes back to idle", async () => {
        let answer = () => networks;
        await settings({ scan_wifi: () => answer() });
        view.click(scanButton());
        await view.settle();
        assert.deepEqual([...area().querySelectorAll(".wifi-network")].map((row) =>
            [row.querySelector(".status-value").textContent, row.querySelector(".status-label").textContent]),
            networks.map((n) => [n.ssid, n.security]));
        assert.equal(area().querySelector("co"), null);

        view.click(scanButton());
        answer = () => [];
        view.click(scanButton());
        await view.settle();
        assert.equal(area().textContent.trim(), "Aucun réseau trouvé");
        assert.equal(scanButton().textContent, "Annuler");

        view.click(scanButton());
        answer = () => { throw "GET /api/wifi/scan timed out"; };
        view.click(scanButton());
        await view.settle();
        assert.equal(area().textContent.trim(), "Échec du scan WiFi. Réessayez dans 30 secondes.");
        assert.equal(scanButton().textContent, "Scanner");
    });

    // The panel's form for the first network, after a scan.
    async function form(commands) {
        await settings({ scan_wifi: () => networks, ...commands });
        view.click(scanButton());
        await view.settle();
        view.click(area().querySelector(".wifi-network"));
        await view.clock.tick(200);
        assert.equal(scanButton().hidden, true);
        assert.equal(view.document.activeElement.id, "wifi-password");
        assert.equal($("#wifi-connect-ssid").textContent, networks[0].ssid);
    }

    test("connects with the SSID unchanged and the password as typed; then a new scan may start", async () => {
        const sent = [];
        await form({
            setup_wifi: (args) => { sent.push(plain(args)); return { ok: true }; },
            get_status: () => ({ wifi_connected: true, wifi_ssid: networks[0].ssid }),
        });
        $("#wifi-password").value = " p w ";
        $(".wifi-connect-form").requestSubmit();
        await view.settle();
        assert.equal($("#btn-connect-wifi").textContent, "Connexion en cours…");
        await view.clock.tick(1200);
        assert.deepEqual(sent, [{ ssid: networks[0].ssid, password: " p w " }]);
        assert.equal(area().textContent.trim(), "Connecté au réseau WiFi");
        assert.equal(scanButton().hidden, false);
        assert.equal(scanButton().textContent, "Scanner");
        view.click(scanButton());
        assert.equal(scanButton().textContent, "Annuler");
    });

    test("shows why a connection failed", async () => {
        const cases = [
            ["wifi_connection_failed", "Impossible de se connecter au réseau. Vérifiez le mot de passe."],
            ["POST /api/wifi HTTP 400: bad", "POST /api/wifi HTTP 400: bad"],
            [{ error: "x", message: "Mot de passe refusé" }, "Mot de passe refusé"],
            ["", "Impossible de se connecter au réseau. Vérifiez le mot de passe."],
        ];
        for (const [failure, shown] of cases) {
            await form({ setup_wifi: () => { throw failure; } });
            $(".wifi-connect-form").requestSubmit();
            await view.settle();
            assert.equal($("#wifi-connect-error").hidden, false);
            assert.equal($("#wifi-connect-error").textContent, shown);
            assert.equal($("#btn-connect-wifi").textContent, "Se connecter");
            view.close();
        }
        view = null;
    });

    test("back returns to idle", async () => {
        await form({});
        view.click($("#btn-wifi-back"));
        await view.clock.tick(200);
        assert.equal(scanButton().hidden, false);
        assert.equal(scanButton().textContent, "Scanner");
        assert.equal(area().childElementCount, 0);
    });

    test("the wizard's step 1 is not touched by the panel, nor the panel by the wizard", async () => {
        view = await loadPage({ commands: { scan_wifi: () => networks, "autostart.is_enabled": () => false } });
        view.emit("status-updated", { setup_done: false });
        await view.clock.tick(200);
        view.emit("navigate-settings");
        await view.settle();
        view.click(scanButton());
        assert.equal(scanButton().textContent, "Annuler");
        assert.equal(view.document.querySelector("#setup-content #btn-scan-wifi").textContent, "Scanner les réseaux");
    });
});

describe("switches", () => {
    const state = (id) => { const t = $(`#${id}`); return [t.dataset.enabled, t.classList.contains("active"), t.getAttribute("aria-checked")]; };

    test("kill switch: shown as the back end says, flipped at once, put back with the reason on failure", async () => {
        let refuse = false;
        const calls = [];
        await settings({
            is_kill_switch_enabled: () => true,
            enable_kill_switch: () => { calls.push("enable"); if (refuse) throw "Failed to add DROP rule"; return null; },
            disable_kill_switch: () => { calls.push("disable"); return null; },
        });
        assert.deepEqual(state("toggle-killswitch"), ["true", true, "true"]);
        view.click($("#toggle-killswitch"));
        assert.deepEqual(state("toggle-killswitch"), ["false", false, "false"]);
        await view.settle();
        refuse = true;
        view.click($("#toggle-killswitch"));
        assert.deepEqual(state("toggle-killswitch"), ["true", true, "true"]);
        await view.settle();
        assert.deepEqual(state("toggle-killswitch"), ["false", false, "false"]);
        assert.deepEqual(calls, ["disable", "enable"]);
        assert.equal(view.document.querySelector("#toast-container .toast").textContent,
                     "Le pare-feu a refusé la règle de blocage : le kill-switch reste inactif.");
        assert.match($("#killswitch-tip").dataset.tip, /^Bloque tout le trafic Internet si le boîtier est déconnecté\. Nécessite/);
    });

    // A normal user's switch goes through an authorisation prompt: a refusal, either way,
    // puts the toggle back and says why in the page's words; other texts pass as they are.
    test("kill switch: refusals put the toggle back and say why", async () => {
        const cases = [
            { on: false, refusal: "Authorization to change the firewall was dismissed",
              toast: "Autorisation annulée : le kill-switch n'a pas changé." },
            { on: true, refusal: "Not authorized to change the firewall",
              toast: "Autorisation refusée : le kill-switch n'a pas changé." },
            { on: false, refusal: "Cannot ask for the right to change the firewall: No such file or directory",
              toast: "Cannot ask for the right to change the firewall: No such file or directory" },
        ];
        for (const { on, refusal, toast } of cases) {
            const refuse = () => { throw refusal; };
            await settings({ is_kill_switch_enabled: () => on, enable_kill_switch: refuse,
                             disable_kill_switch: refuse });
            view.click($("#toggle-killswitch"));
            await view.settle();
            assert.equal(state("toggle-killswitch")[0], String(on), refusal);
            assert.equal(view.document.querySelector("#toast-container .toast:last-child").textContent, toast);
        }
    });

    test("autostart: flipped only once the change is made", async () => {
        let refuse = true;
        await settings({
            "autostart.enable": () => { if (refuse) throw "cannot write"; return null; },
        });
        view.click($("#toggle-autostart"));
        await view.settle();
        assert.deepEqual(state("toggle-autostart"), ["false", false, "false"]);
        refuse = false;
        view.click($("#toggle-autostart"));
        assert.deepEqual(state("toggle-autostart"), ["false", false, "false"]);
        await view.settle();
        assert.deepEqual(state("toggle-autostart"), ["true", true, "true"]);
    });
});

describe("language row", () => {
    test("rebuilds the screen in the chosen language and marks both switchers", async () => {
        await settings();
        view.click($('.lang-row [data-locale="en"]'));
        assert.equal($("#settings-bridges-title").textContent, "obfs4 Bridges");
        assert.equal($(".lang-row .lang-btn-active").dataset.locale, "en");
        assert.equal(view.document.querySelector("#lang-switcher .lang-btn-active").dataset.locale, "en");
        assert.equal(view.text("settings-header")?.includes("Settings"), true);
        assert.equal(view.document.activeElement.dataset.locale, "en");
    });
});

describe("updates", () => {
    test("application: a newer version, installed after confirmation with its progress", async () => {
        const offer = { version: "1.2.0", date: null, body: null, current_version: "1.0.0", rid: 3 };
        let finish;
        await settings({
            "updater.check": () => offer,
            "updater.download_and_install": (args) => new Promise((resolve) => {
                view.emit(args.channel, { event: "Started", data: { contentLength: 10 } });
                finish = () => { view.emit(args.channel, { event: "Finished" }); resolve(null); };
            }),
        });
        view.click($("#btn-check-update"));
        await view.settle();
        assert.equal($("#app-update-status").className, "update-status-line update-available");
        assert.equal($("#app-update-status").textContent, "Nouvelle version disponible (v1.2.0)");
        assert.equal($("#btn-check-update").textContent, "Vérifier");
        const install = $("#btn-install-app-update");
        assert.equal(install.previousElementSibling.id, "app-update-status");

        view.click(install);
        assert.equal(view.text("modal-message"), "L'application va redémarrer pour installer la mise à jour.");
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.equal(install.textContent.trim(), "Téléchargement…");
        finish();
        await view.settle();
        assert.equal(install.textContent.trim(), "Installation…");

        view.click($("#btn-check-update"));
        await view.settle();
        assert.equal(view.document.querySelectorAll("#btn-install-app-update").length, 1);
    });

    test("application: up to date, a failed check, a failed install", async () => {
        const offer = { version: "1.2.0", date: null, body: null, current_version: "1.0.0", rid: 3 };
        let check = () => null;
        await settings({
            "updater.check": () => check(),
            "updater.download_and_install": () => { throw "the update package's signature is not valid: x"; },
        });
        view.click($("#btn-check-update"));
        await view.settle();
        assert.deepEqual([$("#app-update-status").className, $("#app-update-status").textContent],
                         ["update-status-line update-ok", "Application à jour"]);
        check = () => { throw "offline"; };
        view.click($("#btn-check-update"));
        await view.settle();
        assert.deepEqual([$("#app-update-status").className, $("#app-update-status").textContent],
                         ["update-status-line update-error", "Impossible de vérifier les mises à jour"]);
        check = () => offer;
        view.click($("#btn-check-update"));
        await view.settle();
        view.click($("#btn-install-app-update"));
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.equal($("#btn-install-app-update").textContent, "Installer la mise à jour");
        assert.equal(view.document.querySelector("#toast-container .toast").textContent,
                     "the update package's signature is not valid: x");
    });

    test("box: the changelog on its lines, literally; installed after confirmation", async () => {
        let reply = { available: true, version: "2.1.0", changelog: "Line <b>one</b>\nLine two" };
        await settings({ pi_update_check: () => reply, pi_update_apply: () => ({ ok: true }) });
        view.click($("#btn-check-pi-update"));
        await view.settle();
        assert.equal($("#pi-update-status").textContent, "Mise à jour du boîtier disponible (v2.1.0)");
        const changelog = $("#pi-update-status + .changelog");
        assert.equal(changelog.textContent, "Line <b>one</b>\nLine two");
        assert.equal(changelog.querySelector("b"), null);
        view.click($("#btn-install-pi-update"));
        assert.equal(view.byId("modal-confirm").style.background, "var(--orange)");
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.equal($("#btn-install-pi-update").textContent, "Redémarrage du boîtier…");
        assert.equal($("#btn-install-pi-update").disabled, true);
        assert.equal(view.document.querySelector("#toast-container .toast").textContent, "Mise à jour installée. Redémarrage…");

        for (const answer of [{ available: false, version: "2.0.0" }, { version: "2.0.0" }]) {
            reply = answer;
            view.click($("#btn-check-pi-update"));
            await view.settle();
            assert.equal($("#pi-update-status").textContent, "Boîtier à jour");
            assert.equal($(".changelog"), null);
            assert.equal($("#btn-install-pi-update"), null);
        }
    });
});
