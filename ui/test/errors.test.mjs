// Failures worded by their code, and the banner that shows them.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain, refusal } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("mapError", () => {
    // A box refusal as the back end sends it: its account names the request and the status,
    // which the person never reads.
    const box = (status, members = {}) =>
        refusal("box_refused", `POST /api/wifi HTTP ${status}: ${JSON.stringify(members)}`, { status, ...members });
    const generic = { key: "setup.error.generic", fr: "Une erreur est survenue. Réessayez.", en: "An error occurred. Please retry." };
    const boxRefused = { key: "error.box_refused", fr: "Le boîtier a refusé la demande.", en: "The box refused the request." };

    // What each failure reads as, in French and in English, and the code and key it goes by.
    const cases = [
        { name: "the box's wifi_timeout", failure: box(400, { box_error: "wifi_timeout", box_message: "Association timed out" }),
          code: "wifi_timeout", key: "setup.error.wifi_timeout",
          fr: "Délai de connexion WiFi dépassé. Réessayez.", en: "WiFi connection timed out. Please retry." },
        { name: "the box's already_configured", failure: box(409, { box_error: "already_configured", box_message: "Setup already done" }),
          code: "already_configured", key: "setup.error.already_configured",
          fr: "Le boîtier est déjà configuré. Effectuez un factory reset d'abord.", en: "Box is already configured. Factory reset first." },
        { name: "the box's bridges_invalid", failure: box(400, { box_error: "bridges_invalid" }),
          code: "bridges_invalid", key: "setup.error.bridges_invalid",
          fr: "Format de bridges invalide. Consultez bridges.torproject.org.", en: "Invalid bridge format. Visit bridges.torproject.org." },
        { name: "the box's wifi_connection_failed", failure: box(400, { box_error: "wifi_connection_failed", box_message: "wrong key" }),
          code: "wifi_connection_failed", key: "setup.error.wifi_connection_failed",
          fr: "Impossible de se connecter au réseau. Vérifiez le mot de passe.", en: "Could not connect to the network. Check the password." },
        { name: "an unknown box code with a message", failure: box(400, { box_error: "ssid_rejected", box_message: "SSID not allowed" }),
          code: "box_refused", key: "error.box_refused_said",
          fr: "Le boîtier a refusé la demande : « SSID not allowed »", en: 'The box refused the request: "SSID not allowed"' },
        { name: "a message holding markup, kept as written", failure: box(500, { box_message: "<b>$& oops</b> {message}" }),
          code: "box_refused", key: "error.box_refused_said",
          fr: "Le boîtier a refusé la demande : « <b>$& oops</b> {message} »", en: 'The box refused the request: "<b>$& oops</b> {message}"' },
        { name: "an unknown box code without a message", failure: box(409, { box_error: "busy" }), code: "box_refused", ...boxRefused },
        { name: "a box code of Object's prototype", failure: box(400, { box_error: "constructor" }), code: "box_refused", ...boxRefused },
        { name: "an empty message", failure: box(400, { box_message: "" }), code: "box_refused", ...boxRefused },
        { name: "a refusal with nothing of the box's", failure: box(502), code: "box_refused", ...boxRefused },
        { name: "the page's own association wait", failure: { code: "wifi_connection_failed", text: "not joined" },
          code: "wifi_connection_failed", key: "setup.error.wifi_connection_failed",
          fr: "Impossible de se connecter au réseau. Vérifiez le mot de passe.", en: "Could not connect to the network. Check the password." },
        { name: "the wizard's own bridge check", failure: { code: "bridges_invalid", text: "refused" },
          code: "bridges_invalid", key: "setup.error.bridges_invalid",
          fr: "Format de bridges invalide. Consultez bridges.torproject.org.", en: "Invalid bridge format. Visit bridges.torproject.org." },
        { name: "box_not_connected", failure: refusal("box_not_connected", "Box not connected"), code: "box_not_connected",
          key: "error.box_not_connected", fr: "Le boîtier n'est pas connecté.", en: "The box is not connected." },
        { name: "box_unreachable", failure: refusal("box_unreachable", "POST /api/pause connection error: refused"), code: "box_unreachable",
          key: "error.box_unreachable", fr: "Le boîtier ne répond pas. Vérifiez le câble USB.", en: "The box does not answer. Check the USB cable." },
        { name: "box_timeout", failure: refusal("box_timeout", "POST /api/pause timed out"), code: "box_timeout",
          key: "error.box_timeout", fr: "Le boîtier n'a pas répondu à temps. Réessayez.", en: "The box did not answer in time. Please retry." },
        { name: "box_reply_invalid", failure: refusal("box_reply_invalid", "POST /api/pause parse error: x"), code: "box_reply_invalid",
          key: "error.box_reply_invalid", fr: "Réponse du boîtier illisible. Réessayez.", en: "The box's answer could not be read. Please retry." },
        { name: "usb_check_failed", failure: refusal("usb_check_failed", "Failed to run ip route"), code: "usb_check_failed",
          key: "usb.no_diag", fr: "Impossible de lancer les diagnostics.", en: "Unable to run diagnostics." },
        { name: "authorization_dismissed", failure: refusal("authorization_dismissed", "Authorization to change the firewall was dismissed"),
          code: "authorization_dismissed", key: "killswitch.error_dismissed",
          fr: "Autorisation annulée : le kill-switch n'a pas changé.", en: "Authorization cancelled: the kill switch did not change." },
        { name: "not_authorized", failure: refusal("not_authorized", "Not authorized to change the firewall"),
          code: "not_authorized", key: "killswitch.error_not_authorized",
          fr: "Autorisation refusée : le kill-switch n'a pas changé.", en: "Authorization refused: the kill switch did not change." },
        { name: "firewall_failed", failure: refusal("firewall_failed", "Failed to add DROP rule"),
          code: "firewall_failed", key: "killswitch.error_drop_rule",
          fr: "Le pare-feu a refusé la règle de blocage : le kill-switch reste inactif.", en: "The firewall refused the blocking rule: the kill switch stays off." },
        { name: "settings_not_saved", failure: refusal("settings_not_saved", "writing settings.json: disk full"), code: "settings_not_saved",
          key: "error.settings_not_saved", fr: "Le réglage n'a pas pu être enregistré.", en: "The setting could not be saved." },
        { name: "autostart_failed", failure: refusal("autostart_failed", "writing the autostart entry: denied"), code: "autostart_failed",
          key: "error.autostart_failed", fr: "Impossible de modifier le lancement automatique.", en: "Could not change launch at startup." },
        { name: "open_failed", failure: refusal("open_failed", "no browser"), code: "open_failed",
          key: "error.open_failed", fr: "Impossible d'ouvrir le navigateur.", en: "Could not open the web browser." },
        { name: "notification_failed", failure: refusal("notification_failed", "no notification service"), code: "notification_failed",
          key: "error.notification_failed", fr: "Impossible d'afficher la notification.", en: "Could not show the notification." },
        { name: "update_check_failed", failure: refusal("update_check_failed", "GET latest.json HTTP 404"), code: "update_check_failed",
          key: "settings.update_error", fr: "Impossible de vérifier les mises à jour", en: "Unable to check for updates" },
        { name: "update_install_failed", failure: refusal("update_install_failed", "signature mismatch"), code: "update_install_failed",
          key: "error.update_install_failed", fr: "Impossible d'installer la mise à jour. Réessayez.", en: "The update could not be installed. Please retry." },
        { name: "clipboard_failed", failure: refusal("clipboard_failed", "no clipboard: no display is open"), code: "clipboard_failed",
          key: "error.clipboard_failed", fr: "Impossible de copier le rapport.", en: "The report could not be copied." },
        { name: "report_not_saved", failure: refusal("report_not_saved", "Permission denied"), code: "report_not_saved",
          key: "error.report_not_saved", fr: "Impossible d'enregistrer le rapport.", en: "The report could not be saved." },
        { name: "unknown_command", failure: refusal("unknown_command", "Command x not found"), code: "unknown_command", ...generic },
        { name: "not_permitted", failure: refusal("not_permitted", "x not permitted"), code: "not_permitted", ...generic },
        { name: "invalid_arguments", failure: refusal("invalid_arguments", "args"), code: "invalid_arguments", ...generic },
        { name: "internal", failure: refusal("internal", "Unreadable reply to get_status"), code: "internal", ...generic },
        // Whatever else is caught is a fault of the page's own.
        { name: "a text", failure: "wifi_timeout", code: "internal", ...generic },
        { name: "an object of the box's old shape", failure: { error: "wifi_timeout", message: "Trop lent" }, code: "internal", ...generic },
        { name: "a code outside the contract", failure: { code: "busy", text: "t" }, code: "internal", ...generic },
        { name: "a code of Object's prototype", failure: { code: "constructor", text: "t" }, code: "internal", ...generic },
        { name: "a thrown Error", failure: new TypeError("x is undefined"), code: "internal", ...generic },
        { name: "null", failure: null, code: "internal", ...generic },
        { name: "no value", failure: undefined, code: "internal", ...generic },
    ];

    test("words each failure by its code alone, in French and in English", async () => {
        view = await loadPage();
        const { errors, i18n } = view.modules;
        for (const locale of ["fr", "en"]) {
            i18n.setLocale(locale);
            for (const { name, failure, code, key, ...texts } of cases) {
                const mapped = plain(errors.mapError(failure));
                assert.deepEqual(mapped, { code, message: texts[locale], i18nKey: key }, `${locale}: ${name}`);
                assert.doesNotMatch(mapped.message, /HTTP|POST|\b[45]\d\d\b/, `${locale}: ${name}`);
            }
        }
    });

    test("the table holds every code of the contract", async () => {
        view = await loadPage();
        const held = new Set(cases.map(({ failure }) => failure?.code));
        for (const code of view.modules.contract.errors) assert.ok(held.has(code), code);
    });
});

describe("showErrorBanner", () => {
    test("shows the message as text, with the buttons of the actions given", async () => {
        view = await loadPage();
        const { errors } = view.modules;
        const container = view.document.createElement("div");
        container.innerHTML = "<p>old content</p>";
        const ran = [];
        const error = { code: "x", i18nKey: "setup.error.generic", message: "<img src=x> & co" };

        errors.showErrorBanner(container, error, () => ran.push("retry"), () => ran.push("back"));
        assert.equal(container.querySelector(".error-message").textContent, "<img src=x> & co");
        assert.equal(container.querySelector("img"), null);
        assert.equal(container.querySelector("p"), null);
        const buttons = [...container.querySelectorAll(".error-actions button")];
        assert.deepEqual(buttons.map((b) => [b.dataset.action, b.textContent]),
                         [["retry", "Réessayer"], ["back", "Retour"]]);
        buttons.forEach((button) => view.click(button));
        assert.deepEqual(ran, ["retry", "back"]);

        errors.showErrorBanner(container, error, null, () => {});
        assert.deepEqual([...container.querySelectorAll("button")].map((b) => b.dataset.action), ["back"]);
        errors.showErrorBanner(container, error);
        assert.equal(container.querySelectorAll("button").length, 0);
    });
});
