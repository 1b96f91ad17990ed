// Command failures turned into messages, and the banner that shows them.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("mapError", () => {
    test("maps every kind of failure to a code, a key and a message", async () => {
        view = await loadPage();
        const generic = "Une erreur est survenue. Réessayez.";
        const cases = [
            { name: "a known code", error: "already_configured", expected: { code: "already_configured", i18nKey: "setup.error.already_configured", message: "Le boîtier est déjà configuré. Effectuez un factory reset d'abord." } },
            { name: "the association wait's failure", error: "wifi_connection_failed", expected: { code: "wifi_connection_failed", i18nKey: "setup.error.wifi_connection_failed", message: "Impossible de se connecter au réseau. Vérifiez le mot de passe." } },
            { name: "a JSON text whose own message wins", error: '{"error":"wifi_timeout","message":"Trop lent"}', expected: { code: "wifi_timeout", i18nKey: "setup.error.wifi_timeout", message: "Trop lent" } },
            { name: "an object with an unknown code", error: { error: "busy" }, expected: { code: "busy", i18nKey: "setup.error.generic", message: generic } },
            { name: "an object with an empty message", error: { error: "bridges_invalid", message: "" }, expected: { code: "bridges_invalid", i18nKey: "setup.error.bridges_invalid", message: "Format de bridges invalide. Consultez bridges.torproject.org." } },
            { name: "an HTTP error text", error: "POST /api/pause HTTP 500: oops", expected: { code: "unknown", i18nKey: "setup.error.generic", message: generic } },
            { name: "JSON null", error: "null", expected: { code: "unknown", i18nKey: "setup.error.generic", message: generic } },
            { name: "no value", error: undefined, expected: { code: "unknown", i18nKey: "setup.error.generic", message: generic } },
            { name: "a number", error: 42, expected: { code: "unknown", i18nKey: "setup.error.generic", message: generic } },
            { name: "a name of Object's prototype", error: "constructor", expected: { code: "unknown", i18nKey: "setup.error.generic", message: generic } },
        ];
        for (const { name, error, expected } of cases) {
            assert.deepEqual(plain(view.modules.errors.mapError(error)), expected, name);
        }
    });

    test("speaks the current language", async () => {
        view = await loadPage({ storage: { "veydra-locale": "en" } });
        assert.equal(view.modules.errors.mapError("wifi_timeout").message,
                     "WiFi connection timed out. Please retry.");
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
