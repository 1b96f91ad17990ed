// The page's screens in the real program, beside the simulated box: the dashboard following the
// box, its actions, the waiting screen and its diagnosis, the tray's way to the settings, the
// remembered language, and axe-core's verdict on each screen.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { promisify } from "node:util";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { assertPrivateNetwork } from "./lib/host.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { text } from "./lib/texts.mjs";
import { clickMenuItem, findTray, menuItems } from "./lib/tray.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

const run = promisify(execFile);

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("screens");
});
// Each test on a page of its own, without the last one's toasts, dialog or diagnosis card.
beforeEach(() => screen.reloadPage(session()));
after(async () => {
    await setLanguage("fr").catch(() => undefined);
    await closeApp(app ?? {});
    await restoreBox();
});
afterEach(restoreBox);

const session = () => app.session;
const textOf = (selector) => screen.textOf(session(), selector);
const isShown = (selector) => screen.isShown(session(), selector);
const waitForScreen = (name, timeout) => screen.waitForScreen(session(), name, timeout);
const waitForText = (selector, expected, timeout) =>
    screen.waitForText(session(), selector, expected, timeout);
const waitForModal = () => screen.waitForModal(session());
const waitForModalClosed = () => screen.waitForModalClosed(session());
const setLanguage = (locale) => screen.setStoredLanguage(session(), locale);
const expectAccessible = (what) => screen.expectAccessible(session(), what);
// How far the shown screen's content runs past the window: by any amount, a scroll bar shows.
const overflow = () => session().execute(
    `const shown = document.querySelector(".screen.active");
     return shown.scrollHeight - shown.clientHeight;`);

// The box's stream refused and the open one broken: the program loses the box.
async function unplugBox() {
    await control("/control/faults", { path: "/api/status/stream", status: 503, body: "{}" });
    await control("/control/stream/drop", {});
    await waitForScreen("waiting");
}

// The requests the box has received for `path` so far.
const boxRequests = (path) => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8")
    .split("\n").filter((line) => line.includes(` ${path} -> `)).length;

describe("dashboard", () => {
    it("shows the set-up box once it reports, protected when Tor is ready", async () => {
        await waitForScreen("dashboard");
        await waitForText("#dashboard-content .status-badge", "Connecté");
        assert.equal(await textOf("#killswitch-status"), "Inactif");
        assert.equal(await isShown("#lang-switcher"), false);
        assert.equal(await overflow(), 0, "the dashboard scrolls");
        await session().screenshot("screens-dashboard-fr");
        await expectAccessible("the dashboard");
    });

    it("goes back to waiting when the stream ends, and returns when the box is back", async () => {
        await unplugBox();
        assert.equal(await textOf("#waiting-message"), "Branchez le boîtier en USB-C");
        assert.equal(await isShown("#lang-switcher"), true);
        await session().screenshot("screens-waiting-fr");
        await expectAccessible("the waiting screen");
        await control("/control/clear", {});
        await waitForScreen("dashboard", 20000);
    });

    it("pauses the box after confirmation; the next status shows it paused", async () => {
        await waitForScreen("dashboard");
        await session().click("#btn-pause");
        await waitForModal();
        assert.equal(await textOf("#modal-message"),
                     "Le trafic ne sera plus anonymisé. Vos données seront visibles par votre fournisseur d'accès.");
        await session().screenshot("screens-confirm-pause-fr");
        await expectAccessible("the confirmation dialog");
        await session().click("#modal-confirm");
        await poll("the box to be paused", async () => (await control("/control")).status.paused);
        await waitForText("#dashboard-content .status-badge", "En pause");
        assert.equal(await textOf("#btn-pause"), "Reprendre");
        await session().screenshot("screens-dashboard-paused-fr");
    });

    it("shows the box's refusal of a pause in a toast, in the person's words", async () => {
        await waitForScreen("dashboard");
        // The box the last test resumed, as the dashboard shows it: the button pauses.
        await waitForText("#btn-pause", "Pause");
        await control("/control/faults", { path: "/api/pause", status: 409, body: '{"error":"busy"}' });
        await session().click("#btn-pause");
        await waitForModal();
        await session().click("#modal-confirm");
        const toast = await poll("the toast", () => textOf("#toast-container .toast"));
        assert.equal(toast, "Le boîtier a refusé la demande.");
        await session().screenshot("screens-pause-refused-fr");
        assert.equal((await control("/control")).status.paused, false);
    });

    it("says a box whose Tor is still starting connects", async (t) => {
        await waitForScreen("dashboard");
        t.after(() => control("/control/status", { tor_bootstrap: 100 }));
        await control("/control/status", { tor_bootstrap: 42 });
        await waitForText("#dashboard-content .status-badge", "Connexion en cours…");
        assert.equal(await textOf("#tor-card .progress-label"), "42%");
        assert.equal(await session().execute(
            `return document.getElementById("btn-new-identity").getAttribute("aria-disabled");`), "true");
        // The bar has moved to its place before the picture.
        await poll("the bar at 42 %", () => session().execute(
            `const bar = document.querySelector("#tor-card .progress-bar");
             const share = bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width;
             return Math.abs(share - 0.42) < 0.01;`));
        await session().screenshot("screens-dashboard-connecting-fr");
        await control("/control/status", { tor_bootstrap: 100 });
        await waitForText("#dashboard-content .status-badge", "Connecté");
    });

    it("sends nothing when the reboot is cancelled", async () => {
        await waitForScreen("dashboard");
        const before = boxRequests("/api/reboot");
        await session().click("#btn-reboot");
        await waitForModal();
        await session().screenshot("screens-confirm-reboot-fr");
        await session().click("#modal-cancel");
        await waitForModalClosed();
        // A request the page makes after the cancel has reached the box: a reboot sent
        // before it would have too.
        assert.equal((await invoke(session(), "get_logs")).ok, true);
        assert.equal(boxRequests("/api/reboot"), before);
        assert.equal(await textOf("#btn-reboot"), "Redémarrer");
    });
});

describe("settings from the tray", () => {
    it("shows the settings screen, whose back button returns to the dashboard", async () => {
        await waitForScreen("dashboard");
        const tray = await poll("the tray item", () => findTray(session().appPid));
        const entry = (await menuItems(tray))
            .find((item) => item.label === text("fr", "tray.settings"));
        assert.ok(entry, "the tray menu has a settings entry");
        await clickMenuItem(tray, entry.id);
        await waitForScreen("settings");
        await session().screenshot("screens-settings-fr");
        await session().click("#btn-back-dashboard");
        await waitForScreen("dashboard");
    });
});

describe("USB diagnosis", () => {
    const route = ["192.168.100.0/24", "dev", "host0", "proto", "kernel", "scope", "link",
                   "src", "192.168.100.2"];

    // Waits for the diagnose button (shown after 10 s without a box), presses it, and answers
    // the card's lines.
    async function diagnose() {
        await poll("the diagnose button", () => isShown("#btn-diagnose"), { timeout: 15000 });
        await session().click("#btn-diagnose");
        return poll("the diagnosis", () => session().execute(
            `const card = document.querySelector("#waiting-content .usb-diagnosis");
             return card && [...card.querySelectorAll("p, .alert")].map((e) => e.textContent.trim());`));
    }

    it("finds the box's network while its route is there", async () => {
        await unplugBox();
        assert.deepEqual(await diagnose(), [
            "Interface réseau détectée (usb0).",
            "Le boîtier est peut-être en cours de démarrage. Patientez quelques secondes.",
        ]);
        await session().screenshot("screens-diagnosis-found-fr");
        await expectAccessible("the diagnosis card");
    });

    it("tells to check the cable when the route is gone", async (t) => {
        assertPrivateNetwork();
        await unplugBox();
        await run("ip", ["route", "del", ...route]);
        t.after(() => run("ip", ["route", "replace", ...route]));
        assert.deepEqual(await diagnose(), [
            "Aucune interface réseau Veydra détectée.",
            "Vérifiez que le câble USB-C est bien branché et que le boîtier est alimenté.",
        ]);
        await session().screenshot("screens-diagnosis-missing-fr");
    });
});

describe("language", () => {
    it("switches to English, and starts in English after a restart", async (t) => {
        t.after(() => setLanguage("fr"));
        await unplugBox();
        await session().click('#lang-switcher [data-locale="en"]');
        await waitForText("#waiting-message", "Plug in the box via USB-C");
        await session().screenshot("screens-waiting-en");
        await control("/control/clear", {});
        await waitForScreen("dashboard", 20000);
        await waitForText("#dashboard-content .status-badge", "Connected");
        assert.equal(await overflow(), 0, "the dashboard scrolls");
        await session().screenshot("screens-dashboard-en");
        await session().click("#btn-reboot");
        await waitForModal();
        assert.equal(await textOf("#modal-message"),
                     "The box will restart. The connection will be temporarily interrupted.");
        await session().screenshot("screens-confirm-reboot-en");
        await session().click("#modal-cancel");
        await waitForModalClosed();

        await closeApp(app);
        app = await openApp("screens-restarted");
        // The texts are set before the page's first event is handled.
        const first = await session().execute(
            `return { lang: document.documentElement.lang,
                      message: document.getElementById("waiting-message")?.textContent,
                      active: document.querySelector("#lang-switcher .lang-btn-active")?.dataset.locale };`);
        assert.deepEqual(first, { lang: "en", message: "Plug in the box via USB-C", active: "en" });
        await waitForScreen("dashboard");
        await session().click("#btn-settings");
        await waitForScreen("settings");
        assert.equal(await textOf("#settings-header h1"), "Settings");
        await session().screenshot("screens-settings-en");
    });
});
