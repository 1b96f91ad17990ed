// The texts: lookup with placeholders, the two tables, the remembered language.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, refusal } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("translate", () => {
    test("fills placeholders and falls back to the key", async () => {
        view = await loadPage();
        const { translate, setLocale } = view.modules.i18n;
        const cases = [
            { locale: "fr", key: "app_update.toast_version", values: { version: "1.2.0" }, expected: "v1.2.0" },
            { locale: "en", key: "usb.interface_found", values: { iface: "usb0" }, expected: "Network interface detected (usb0)." },
            { locale: "fr", key: "tray.connected", values: {}, expected: "Connecté — Tier {tier}" },
            { locale: "fr", key: "tray.connected", values: { other: "x" }, expected: "Connecté — Tier {tier}" },
            // Values go in unchanged, replacement patterns and markup included.
            { locale: "fr", key: "usb.interface_found", values: { iface: "$&<b>$1" }, expected: "Interface réseau détectée ($&<b>$1)." },
            { locale: "fr", key: "no.such.key", values: {}, expected: "no.such.key" },
            { locale: "de", key: "dashboard.pause", values: {}, expected: "dashboard.pause" },
        ];
        for (const { locale, key, values, expected } of cases) {
            setLocale(locale);
            assert.equal(translate(key, values), expected, `${locale} ${key}`);
        }
    });

    test("both tables hold the same keys, none of them empty", async () => {
        view = await loadPage();
        const { fr, en } = view.modules;
        assert.deepEqual(Object.keys(en).sort(), Object.keys(fr).sort());
        for (const [name, table] of Object.entries({ fr, en })) {
            for (const [key, text] of Object.entries(table)) {
                assert.ok(typeof text === "string" && text.trim() !== "", `${name} ${key} is empty`);
            }
        }
    });

    test("holds the texts exactly, typography included", async () => {
        view = await loadPage();
        const { fr, en } = view.modules;
        assert.equal(fr["dashboard.new_identity"], "Changer d'identité");
        assert.equal(fr["setup.wifi.connecting"], "Connexion en cours…");
        assert.equal(fr["settings.wifi_scan_failed"], "Échec du scan WiFi. Réessayez dans 30 secondes.");
        assert.equal(en["setup.error.bridges_invalid"], "Invalid bridge format. Visit bridges.torproject.org.");
        assert.equal(fr["usb.driver_missing_steps"].split("<br>").length, 4);
    });
});

describe("language choice", () => {
    test("a stored choice is the language of the first paint", async () => {
        view = await loadPage({ storage: { "veydra-locale": "en" } });
        assert.equal(view.text("waiting-message"), "Plug in the box via USB-C");
        assert.equal(view.document.documentElement.lang, "en");
        const active = [...view.document.querySelectorAll("#lang-switcher .lang-btn-active")];
        assert.deepEqual(active.map((b) => b.dataset.locale), ["en"]);
    });

    test("without a stored choice the page is French", async () => {
        view = await loadPage();
        assert.equal(view.text("waiting-message"), "Branchez le boîtier en USB-C");
        const active = [...view.document.querySelectorAll("#lang-switcher .lang-btn-active")];
        assert.deepEqual(active.map((b) => b.dataset.locale), ["fr"]);
    });

    test("the switcher changes and remembers the language; the current one does nothing", async () => {
        view = await loadPage();
        const english = view.document.querySelector('#lang-switcher [data-locale="en"]');
        view.click(english);
        assert.equal(view.window.localStorage.getItem("veydra-locale"), "en");
        assert.equal(view.text("waiting-message"), "Plug in the box via USB-C");
        assert.equal(english.getAttribute("aria-pressed"), "true");
        assert.equal(view.byId("app-update-toast-close").getAttribute("aria-label"), "Close");

        view.window.localStorage.setItem("veydra-locale", "sentinel");
        view.click(english);
        assert.equal(view.window.localStorage.getItem("veydra-locale"), "sentinel");
    });

    test("an unknown stored code shows the keys until a flag is chosen", async () => {
        view = await loadPage({ storage: { "veydra-locale": "de" } });
        assert.equal(view.text("waiting-message"), "waiting.usb_disconnected");
        view.click(view.document.querySelector('#lang-switcher [data-locale="fr"]'));
        assert.equal(view.text("waiting-message"), "Branchez le boîtier en USB-C");
    });
});

describe("the back end's language", () => {
    const told = () => view.calls.filter((c) => c.command === "set_language")
        .map((c) => c.args.locale);
    const accepting = { set_language: () => null };

    test("is told once at start, after the remembered language is restored", async () => {
        const cases = [
            { storage: {}, expected: ["fr"] },
            { storage: { "veydra-locale": "en" }, expected: ["en"] },
            { storage: { "veydra-locale": "fr" }, expected: ["fr"] },
            // A code without a table is no language of the back end's.
            { storage: { "veydra-locale": "de" }, expected: [] },
        ];
        for (const { storage, expected } of cases) {
            view = await loadPage({ commands: accepting, storage });
            assert.deepEqual(told(), expected, JSON.stringify(storage));
            await view.close();
        }
        view = undefined;
    });

    test("is told every change, from the switcher or any screen", async () => {
        view = await loadPage({ commands: accepting });
        const english = view.document.querySelector('#lang-switcher [data-locale="en"]');
        view.click(english);
        view.click(english);  // the current language: no change
        view.modules.i18n.setLocale("fr");
        view.modules.i18n.setLocale("de");
        assert.deepEqual(told(), ["fr", "en", "fr"]);
    });

    test("a back end that refuses it leaves the page's language as chosen", async () => {
        view = await loadPage({ commands: { set_language: () => { throw refusal("invalid_arguments", "Unknown language"); } } });
        view.click(view.document.querySelector('#lang-switcher [data-locale="en"]'));
        await view.settle();
        assert.equal(view.text("waiting-message"), "Plug in the box via USB-C");
        assert.equal(view.window.localStorage.getItem("veydra-locale"), "en");
        assert.deepEqual(told(), ["fr", "en"]);
        const logged = view.takeErrors();
        assert.equal(logged.length, 2);
        for (const line of logged) assert.match(line, /^Telling the back end the language failed: [^]*Unknown language/);
    });
});
