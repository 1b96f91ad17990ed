// The settings screen: bridges, the WiFi panel, the two switches, the language row and the
// two update checks.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain, refusal } from "../test-support/page.mjs";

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

    test("the red border lasts its 2 s after the last refused save", async () => {
        await settings();
        $("#bridges-input").value = "obfs4 192.168.1.1 ABCD";
        view.click($("#btn-save-bridges"));
        await view.clock.tick(1500);
        view.click($("#btn-save-bridges"));
        await view.clock.tick(1900);
        assert.ok($("#bridges-input").classList.contains("input-invalid"));
        await view.clock.tick(100);
        assert.ok(!$("#bridges-input").classList.contains("input-invalid"));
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
        answer = () => { throw refusal("box_timeout", "GET /api/wifi/scan timed out"); };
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

    // The box's refusal in the person's words and, when the box said why in its own, those
    // words as text; never the status or the back end's account of the request.
    test("shows why a connection failed, in the person's words", async () => {
        const refused = (members) => refusal("box_refused",
            `POST /api/wifi HTTP 400: ${JSON.stringify({ error: members.box_error, message: members.box_message })}`,
            { status: 400, ...members });
        const cases = [
            { name: "a code the box gives no text of", failure: refused({ box_error: "ssid_rejected", box_message: "SSID not allowed here" }),
              fr: "Le boîtier a refusé la demande : « SSID not allowed here »", en: 'The box refused the request: "SSID not allowed here"' },
            { name: "its words holding markup", failure: refused({ box_error: "x", box_message: "<img src=x onerror=alert(1)> & co" }),
              fr: "Le boîtier a refusé la demande : « <img src=x onerror=alert(1)> & co »", en: 'The box refused the request: "<img src=x onerror=alert(1)> & co"' },
            { name: "a code the page words", failure: refused({ box_error: "wifi_timeout", box_message: "Association took too long" }),
              fr: "Délai de connexion WiFi dépassé. Réessayez.", en: "WiFi connection timed out. Please retry." },
            { name: "nothing said", failure: refusal("box_refused", "POST /api/wifi HTTP 400: ", { status: 400 }),
              fr: "Le boîtier a refusé la demande.", en: "The box refused the request." },
            { name: "no answer", failure: refusal("box_unreachable", "POST /api/wifi connection error: refused"),
              fr: "Le boîtier ne répond pas. Vérifiez le câble USB.", en: "The box does not answer. Check the USB cable." },
        ];
        for (const { name, failure, ...texts } of cases) {
            for (const locale of ["fr", "en"]) {
                await form({ setup_wifi: () => { throw failure; } });
                view.modules.i18n.setLocale(locale);
                $(".wifi-connect-form").requestSubmit();
                await view.settle();
                const error = $("#wifi-connect-error");
                assert.equal(error.hidden, false, name);
                assert.equal(error.textContent, texts[locale], `${locale}: ${name}`);
                assert.equal(error.childElementCount, 0, name);
                assert.doesNotMatch(error.textContent, /HTTP|POST|400/, name);
                assert.equal($("#btn-connect-wifi").disabled, false, name);
                await view.close();
            }
        }
        view = null;
    });

    test("a network taken but never joined says so", async () => {
        await form({ setup_wifi: () => ({ ok: true }), get_status: () => ({ wifi_connected: true, wifi_ssid: "Other" }) });
        $(".wifi-connect-form").requestSubmit();
        await view.clock.tick(16_000);
        assert.equal($("#wifi-connect-error").textContent, "Impossible de se connecter au réseau. Vérifiez le mot de passe.");
        assert.equal($("#btn-connect-wifi").textContent, "Se connecter");
    });

    // Back while "Connexion en cours…": the panel is idle, and stays so whatever the
    // connection answers later.
    test("back abandons a connection on its way: its late answer is never shown", async () => {
        const cases = [
            { name: "late success", joined: networks[0].ssid },
            { name: "late failure", joined: "Other" },
        ];
        for (const { name, joined } of cases) {
            await form({ setup_wifi: () => ({ ok: true }), get_status: () => ({ wifi_connected: true, wifi_ssid: joined }) });
            $(".wifi-connect-form").requestSubmit();
            await view.settle();
            view.click($("#btn-wifi-back"));
            await view.clock.tick(16_000);
            assert.deepEqual([scanButton().hidden, scanButton().textContent, area().childElementCount],
                             [false, "Scanner", 0], name);
            await view.close();
        }
        view = null;
    });

    // A scan pressed while the area still fades out (after Back, or after a connection) keeps
    // its spinner until its answer.
    test("a scan pressed during a fade keeps its spinner", async () => {
        const cases = [
            { name: "after Back", leave: () => view.click($("#btn-wifi-back")) },
            { name: "after a connection", leave: async () => {
                $(".wifi-connect-form").requestSubmit();
                await view.clock.tick(1000);
            } },
        ];
        for (const { name, leave } of cases) {
            let answer = () => networks;
            await form({ scan_wifi: () => answer(), setup_wifi: () => ({ ok: true }),
                         get_status: () => ({ wifi_connected: true, wifi_ssid: networks[0].ssid }) });
            await leave();
            await view.clock.tick(50);
            answer = () => new Promise(() => {});
            view.click(scanButton());
            await view.clock.tick(300);
            assert.equal(scanButton().textContent, "Annuler", name);
            assert.ok(area().querySelector(".spinner"), name);
            assert.doesNotMatch(area().textContent, /Connecté/, name);
            await view.close();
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

// The kill switch as the back end answers get_kill_switch_state and sends it in
// "kill-switch-changed"; `changes` override members.
const killSwitch = (changes = {}) => ({ enabled: false, ipv6_covered: true, removed: false, ...changes });

// An answer the test gives when it chooses, as the firewall's does once a password is typed.
function held() {
    const answer = {};
    answer.promise = new Promise((resolve, reject) => Object.assign(answer, { resolve, reject }));
    return answer;
}

const toastText = () => view.document.querySelector("#toast-container .toast:last-child")?.textContent;

describe("kill switch", () => {
    // The toggle as it shows: position, pending look, and the lines described with it.
    const shown = () => {
        const toggle = $("#toggle-killswitch");
        return {
            on: [toggle.dataset.enabled, toggle.classList.contains("active"), toggle.getAttribute("aria-checked")],
            busy: toggle.getAttribute("aria-busy"),
            describedBy: toggle.getAttribute("aria-describedby"),
        };
    };
    const on = ["true", true, "true"];
    const off = ["false", false, "false"];
    const idle = { busy: null, describedBy: "killswitch-tip" };

    test("pending from the press to the answer, presses meanwhile ignored; then the answered state", async () => {
        let answer;
        const calls = [];
        const ask = (name) => () => { calls.push(name); answer = held(); return answer.promise; };
        await settings({ get_kill_switch_state: () => killSwitch({ enabled: true }),
                         enable_kill_switch: ask("enable"), disable_kill_switch: ask("disable") });
        assert.deepEqual(shown(), { on, ...idle });

        view.click($("#toggle-killswitch"));
        await view.settle();
        assert.deepEqual(shown(), { on, busy: "true", describedBy: "killswitch-tip" });
        view.click($("#toggle-killswitch"));
        await view.clock.tick(60_000);
        assert.deepEqual(calls, ["disable"]);
        assert.deepEqual(shown(), { on, busy: "true", describedBy: "killswitch-tip" });
        answer.resolve(null);
        await view.settle();
        assert.deepEqual(shown(), { on: off, ...idle });

        view.click($("#toggle-killswitch"));
        await view.settle();
        assert.equal(shown().busy, "true");
        answer.reject(refusal("firewall_failed", "Failed to add DROP rule"));
        await view.settle();
        assert.deepEqual(shown(), { on: off, ...idle });
        assert.deepEqual(calls, ["disable", "enable"]);
        assert.equal(toastText(), "Le pare-feu a refusé la règle de blocage : le kill-switch reste inactif.");
        assert.match($("#killswitch-tip").dataset.tip, /^Bloque tout le trafic Internet si le boîtier est déconnecté\. Nécessite les droits administrateur\. Se désactive automatiquement à la fermeture de l'app\.$/);
    });

    // The change outlives the screen's build: rebuilt in another language, or left and
    // entered again, the screen shows it still asked and takes no second one.
    test("a change still asked is shown pending on the screen built anew", async () => {
        let answer;
        let asked = 0;
        await settings({ get_kill_switch_state: () => killSwitch(),
                         enable_kill_switch: () => { ++asked; answer = held(); return answer.promise; } });
        view.click($("#toggle-killswitch"));
        view.click($('.lang-row [data-locale="en"]'));
        await view.settle();
        assert.deepEqual(shown(), { on: off, busy: "true", describedBy: "killswitch-tip" });
        view.click(view.byId("btn-back-dashboard"));
        view.emit("navigate-settings");
        await view.settle();
        view.click($("#toggle-killswitch"));
        await view.settle();
        assert.equal(asked, 1);
        assert.equal(shown().busy, "true");
        answer.resolve(null);
        await view.settle();
        assert.deepEqual(shown(), { on, ...idle });
    });

    // A normal user's switch goes through an authorisation prompt: a refusal, either way,
    // leaves the toggle where it was and says why in the page's words, never in the back end's.
    test("refusals leave the toggle where it was and say why", async () => {
        const cases = [
            { on: false, refused: refusal("authorization_dismissed", "Authorization to change the firewall was dismissed"),
              toast: "Autorisation annulée : le kill-switch n'a pas changé." },
            { on: true, refused: refusal("not_authorized", "Not authorized to change the firewall"),
              toast: "Autorisation refusée : le kill-switch n'a pas changé." },
            { on: false, refused: refusal("internal", "Cannot ask for the right to change the firewall: No such file or directory"),
              toast: "Une erreur est survenue. Réessayez." },
        ];
        for (const { on: wasOn, refused, toast } of cases) {
            const refuse = () => { throw refused; };
            await settings({ get_kill_switch_state: () => killSwitch({ enabled: wasOn }),
                             enable_kill_switch: refuse, disable_kill_switch: refuse });
            view.click($("#toggle-killswitch"));
            await view.settle();
            assert.deepEqual(shown(), { on: wasOn ? on : off, ...idle }, refused.text);
            assert.equal(toastText(), toast);
            await view.close();
        }
        view = null;
    });

    test("says under the switch what its position does not, in either language", async () => {
        const removed = {
            id: "killswitch-removed-note", role: "alert",
            fr: "Un autre programme a retiré les règles du kill-switch : le trafic n'est plus bloqué. Activez le kill-switch pour les remettre.",
            en: "Another program removed the kill switch's rules: traffic is no longer blocked. Turn the switch on to put them back.",
        };
        const ipv6 = {
            id: "killswitch-ipv6-note", role: "note",
            fr: "Le trafic IPv6 n'est pas bloqué par le kill-switch sur cet ordinateur : le système ne prend pas en charge le pare-feu IPv6.",
            en: "IPv6 traffic is not blocked by the kill switch on this computer: the system has no IPv6 firewall support.",
        };
        const cases = [
            { state: killSwitch({ enabled: true }), notes: [] },
            { state: killSwitch({ enabled: true, ipv6_covered: false }), notes: [ipv6] },
            { state: killSwitch({ removed: true }), notes: [removed] },
            { state: killSwitch({ removed: true, ipv6_covered: false }), notes: [removed, ipv6] },
        ];
        for (const locale of ["fr", "en"]) {
            for (const { state, notes } of cases) {
                view = await loadPage({ storage: { "veydra-locale": locale },
                                        commands: { "autostart.is_enabled": () => false,
                                                    get_kill_switch_state: () => state } });
                view.emit("navigate-settings");
                await view.settle();
                const lines = [...$("#killswitch-notes").children].map((line) =>
                    ({ id: line.id, role: line.getAttribute("role"), text: line.textContent }));
                const name = `${locale} ${JSON.stringify(state)}`;
                assert.deepEqual(lines, notes.map((note) => ({ id: note.id, role: note.role, text: note[locale] })), name);
                assert.equal(shown().describedBy, ["killswitch-tip", ...notes.map((note) => note.id)].join(" "), name);
                await view.close();
            }
        }
        view = null;
    });

    test("follows the firewall's changes while shown; turning it on again clears the removal", async () => {
        await settings({ get_kill_switch_state: () => killSwitch({ enabled: true }),
                         enable_kill_switch: () => null });
        const notes = () => [...$("#killswitch-notes").children].map((line) => line.id);
        view.emit("kill-switch-changed", killSwitch({ removed: true }));
        assert.deepEqual(shown(), { on: off, busy: null, describedBy: "killswitch-tip killswitch-removed-note" });
        assert.deepEqual(notes(), ["killswitch-removed-note"]);
        view.emit("kill-switch-changed", killSwitch({ enabled: true, ipv6_covered: false }));
        assert.deepEqual(shown(), { on, busy: null, describedBy: "killswitch-tip killswitch-ipv6-note" });
        assert.deepEqual(notes(), ["killswitch-ipv6-note"]);

        view.emit("kill-switch-changed", killSwitch({ removed: true }));
        view.click($("#toggle-killswitch"));
        await view.settle();
        assert.deepEqual(shown(), { on, ...idle });
        assert.deepEqual(notes(), []);
    });

    test("unavailable on macOS: marked so, nothing asked", async () => {
        view = await loadPage({ platform: "MacIntel",
                                commands: { "autostart.is_enabled": () => false,
                                            get_kill_switch_state: () => killSwitch({ enabled: true }),
                                            enable_kill_switch: () => null } });
        view.emit("navigate-settings");
        await view.settle();
        view.click($("#toggle-killswitch"));
        await view.settle();
        assert.ok($("#toggle-killswitch").classList.contains("disabled"));
        assert.equal($("#toggle-killswitch").getAttribute("aria-disabled"), "true");
        assert.equal($("#killswitch-tip").dataset.tip, "Non disponible sur macOS pour le moment.");
        assert.deepEqual(view.sent().filter((c) => c.includes("kill_switch")), []);
    });
});

describe("switches", () => {
    const state = (id) => { const t = $(`#${id}`); return [t.dataset.enabled, t.classList.contains("active"), t.getAttribute("aria-checked")]; };

    test("autostart: flipped only once the change is made", async () => {
        let refuse = true;
        await settings({
            "autostart.enable": () => { if (refuse) throw refusal("autostart_failed", "cannot write"); return null; },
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

describe("autostart", () => {
    // The answer to "is it on?" arrives after the person flipped the switch: the switch shows
    // the change made, not the older answer. A press while a change is made is ignored.
    test("a late first answer does not undo a change; one change at a time", async () => {
        let answer;
        let enables = 0;
        await settings({
            "autostart.is_enabled": () => new Promise((resolve) => { answer = resolve; }),
            "autostart.enable": () => { ++enables; return null; },
        });
        view.click($("#toggle-autostart"));
        view.click($("#toggle-autostart"));
        await view.settle();
        answer(false);
        await view.settle();
        assert.equal(enables, 1);
        assert.equal($("#toggle-autostart").dataset.enabled, "true");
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
            "updater.download_and_install": () => {
                throw refusal("update_install_failed", "the update package's signature is not valid: x");
            },
        });
        view.click($("#btn-check-update"));
        await view.settle();
        assert.deepEqual([$("#app-update-status").className, $("#app-update-status").textContent],
                         ["update-status-line update-ok", "Application à jour"]);
        check = () => { throw refusal("update_check_failed", "offline"); };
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
                     "Impossible d'installer la mise à jour. Réessayez.");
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

    test("box: a refused installation says so in the person's words, the button back", async () => {
        await settings({
            pi_update_check: () => ({ available: true, version: "2.1.0" }),
            pi_update_apply: () => {
                throw refusal("box_refused", 'POST /api/update/apply HTTP 409: {"error":"update_running","message":"An update is already running"}',
                              { status: 409, box_error: "update_running", box_message: "An update is already running" });
            },
        });
        view.click($("#btn-check-pi-update"));
        await view.settle();
        view.click($("#btn-install-pi-update"));
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.equal(view.document.querySelector("#toast-container .toast").textContent,
                     "Le boîtier a refusé la demande : « An update is already running »");
        assert.deepEqual([$("#btn-install-pi-update").textContent, $("#btn-install-pi-update").disabled], ["Installer", false]);
    });
});
