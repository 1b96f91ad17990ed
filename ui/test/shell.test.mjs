// The page's frame: screens and their moves, routing on the back end's events, the
// confirmation dialog, toasts and the application-update toast.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, refusal, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

const screenNames = ["waiting", "setup", "dashboard", "settings"];
const classesOf = () => Object.fromEntries(screenNames.map((name) => {
    const element = view.byId(`${name}-screen`);
    return [name, [...element.classList].filter((c) => c !== "screen").sort().join(" ")];
}));

describe("showScreen", () => {
    test("activates the screen and slides the old one left only when moving forward", async () => {
        view = await loadPage();
        const { showScreen } = view.modules.shell;
        const cases = [
            { to: "dashboard", classes: { waiting: "exit-left", setup: "", dashboard: "active", settings: "" }, switcher: false },
            { to: "settings", classes: { waiting: "", setup: "", dashboard: "", settings: "active" }, switcher: false },
            { to: "dashboard", classes: { waiting: "", setup: "", dashboard: "active", settings: "exit-left" }, switcher: false },
            { to: "waiting", classes: { waiting: "active", setup: "", dashboard: "", settings: "" }, switcher: true },
            { to: "setup", classes: { waiting: "exit-left", setup: "active", dashboard: "", settings: "" }, switcher: true },
            { to: "setup", classes: { waiting: "", setup: "active", dashboard: "", settings: "" }, switcher: true },
        ];
        for (const { to, classes, switcher } of cases) {
            showScreen(to);
            assert.deepEqual(classesOf(), classes, `to ${to}`);
            assert.equal(view.byId("lang-switcher").hidden, !switcher, `switcher on ${to}`);
            for (const name of screenNames) {
                assert.equal(view.byId(`${name}-screen`).hasAttribute("inert"), name !== to, `${name} inert`);
            }
        }
    });
});

describe("routing", () => {
    test("starts waiting, then follows connection, statuses and disconnection", async () => {
        view = await loadPage();
        const { page } = view.modules;
        assert.equal(page.currentScreen, "waiting");

        view.emit("status-updated", status({ tor_bootstrap: 40 }));
        assert.equal(page.currentScreen, "dashboard");
        view.emit("status-updated", status());
        assert.equal(view.document.querySelector("#dashboard-content .status-badge").textContent.trim(), "Connecté");
        assert.equal(view.text("announcer"), "Connecté");

        view.emit("box-connected");
        await view.settle();
        assert.equal(page.currentScreen, "dashboard");

        view.emit("box-disconnected");
        assert.equal(page.currentScreen, "waiting");
        assert.equal(view.text("waiting-message"), "Branchez le boîtier en USB-C");
        assert.equal(page.lastStatus.tor_bootstrap, 100);
    });

    test("a box not set up leads to the wizard; later statuses do not take it away", async () => {
        view = await loadPage();
        view.emit("status-updated", status({ setup_done: false }));
        assert.equal(view.modules.page.currentScreen, "setup");
        assert.deepEqual(classesOf(), { waiting: "", setup: "active", dashboard: "", settings: "" });
        view.emit("status-updated", status());
        assert.equal(view.modules.page.currentScreen, "setup");
    });

    test("asks for the status on box-connected while waiting, and stays when there is none", async () => {
        let answer = () => { throw refusal("box_not_connected", "Box not connected"); };
        view = await loadPage({ commands: { get_status: () => answer() } });
        view.emit("box-connected");
        await view.settle();
        assert.equal(view.modules.page.currentScreen, "waiting");

        answer = () => status();
        view.emit("box-connected");
        await view.settle();
        assert.equal(view.modules.page.currentScreen, "dashboard");
    });

    test("routes at start-up when the box connected before the page listened", async () => {
        view = await loadPage({ commands: { get_status: () => status({ setup_done: false }) } });
        assert.equal(view.modules.page.currentScreen, "setup");
        assert.deepEqual(view.sent().filter((c) => c === "get_status"), ["get_status"]);
    });

    test("a status answer that arrives after a status event routed the page is dropped", async () => {
        let answer;
        view = await loadPage({ commands: { get_status: () => new Promise((resolve) => { answer = resolve; }) } });
        view.emit("status-updated", status({ tor_bootstrap: 70 }));
        view.emit("navigate-settings");
        answer(status({ setup_done: false }));
        await view.settle();
        assert.equal(view.modules.page.currentScreen, "settings");
        assert.equal(view.modules.page.lastStatus.tor_bootstrap, 70);
    });

    // The window created for the tray's "Paramètres": the page routes, then opens the settings.
    test("a page loaded for the settings opens them once it has routed", async () => {
        view = await loadPage({ commands: { get_status: () => status() }, fragment: "settings" });
        assert.equal(view.modules.page.currentScreen, "settings");
        view.click(view.byId("btn-back-dashboard"));
        assert.equal(view.modules.page.currentScreen, "dashboard");
        assert.notEqual(view.byId("dashboard-content").children.length, 0);
    });

    // The tray's "Paramètres" may come while no box is there; the back arrow returns to the
    // waiting screen, which routes at once if the box came meanwhile.
    test("back from the settings opened while waiting: waiting, or where the box that came leads", async () => {
        const cases = [
            { name: "no box", box: null, then: "waiting" },
            { name: "a box came meanwhile", box: status(), then: "dashboard" },
            { name: "a box not set up came meanwhile", box: status({ setup_done: false }), then: "setup" },
        ];
        for (const { name, box, then } of cases) {
            let answer = () => { throw refusal("box_not_connected", "Box not connected"); };
            view = await loadPage({ commands: { get_status: () => answer(), "autostart.is_enabled": () => false } });
            view.emit("navigate-settings");
            await view.settle();
            if (box) {
                answer = () => box;
                view.emit("box-connected");
                view.emit("status-updated", box);
                await view.settle();
            }
            assert.equal(view.modules.page.currentScreen, "settings", name);
            view.click(view.byId("btn-back-dashboard"));
            await view.clock.tick(200);
            assert.equal(view.modules.page.currentScreen, then, name);
            if (then === "waiting") assert.equal(view.text("waiting-message"), "Branchez le boîtier en USB-C", name);
            await view.close();
        }
        view = null;
    });

    test("back from the settings opened over the wizard: the wizard as it was left", async () => {
        view = await loadPage({ commands: { scan_wifi: () => [{ ssid: "HomeNet", signal: 70, security: "WPA2" }],
                                            "autostart.is_enabled": () => false } });
        view.emit("status-updated", status({ setup_done: false }));
        await view.clock.tick(200);
        view.click(view.document.querySelector("#setup-content .wifi-network-item"));
        await view.clock.tick(200);
        view.document.querySelector("#setup-content #password").value = "typed";
        view.emit("navigate-settings");
        await view.settle();
        view.emit("status-updated", status({ setup_done: false }));
        view.click(view.byId("btn-back-dashboard"));
        await view.clock.tick(200);
        assert.equal(view.modules.page.currentScreen, "setup");
        assert.deepEqual(classesOf(), { waiting: "", setup: "active", dashboard: "", settings: "exit-left" });
        assert.equal(view.byId("lang-switcher").hidden, false);
        assert.equal(view.document.querySelector("#setup-content #password").value, "typed");
        assert.deepEqual(view.sent().filter((c) => c === "scan_wifi"), ["scan_wifi"]);

        // The language changed in the settings: the wizard comes back in it, built anew.
        view.emit("navigate-settings");
        await view.settle();
        view.click(view.document.querySelector('#settings-content .lang-row [data-locale="en"]'));
        view.click(view.byId("btn-back-dashboard"));
        await view.clock.tick(200);
        assert.equal(view.modules.page.currentScreen, "setup");
        assert.equal(view.document.querySelector("#setup-content h2").textContent, "WiFi Connection");
    });

    test("a status asked before the box went away does not route the waiting screen", async () => {
        let answer;
        view = await loadPage({ commands: { get_status: () => new Promise((resolve) => { answer = resolve; }) } });
        view.emit("box-connected");
        await view.settle();
        view.emit("box-disconnected");
        answer(status());
        await view.settle();
        assert.equal(view.modules.page.currentScreen, "waiting");
    });
});

// WebKitGTK tells screen readers of a live region's change only when an element comes into it.
describe("the live region", () => {
    test("takes each announcement as a paragraph of its own, in place of the last", async () => {
        view = await loadPage();
        const region = view.byId("announcer");
        view.emit("status-updated", status());
        const first = region.firstElementChild;
        view.emit("box-disconnected");
        assert.equal(region.children.length, 1);
        assert.equal(region.firstElementChild.tagName, "P");
        assert.notEqual(region.firstElementChild, first);
        assert.equal(region.textContent, "Branchez le boîtier en USB-C");
    });
});

describe("confirmAction", () => {
    // Opens the dialog from a focused button; answers with `answer`; reports the result.
    async function ask(answer, tone) {
        const opener = view.document.createElement("button");
        view.document.body.append(opener);
        opener.focus();
        const result = view.modules.shell.confirmAction("Sûr ?", "Oui", null, tone);
        const overlay = view.byId("confirm-modal");
        const opened = {
            display: overlay.style.display,
            focused: view.document.activeElement.id,
            icon: view.byId("modal-icon").hidden,
            cancel: view.text("modal-cancel"),
            background: view.byId("modal-confirm").style.background,
            appInert: view.byId("app").hasAttribute("inert"),
        };
        answer();
        const value = await result;
        await view.clock.tick(200);
        return {
            opened,
            value,
            closed: overlay.style.display,
            refocused: view.document.activeElement === opener,
            appInert: view.byId("app").hasAttribute("inert"),
        };
    }

    test("answers by button, outside click and Escape; keeps the focus inside, then returns it", async () => {
        view = await loadPage();
        const cases = [
            { name: "confirm", tone: "danger", answer: () => view.click(view.byId("modal-confirm")), value: true, background: "var(--red)" },
            { name: "cancel", tone: "warning", answer: () => view.click(view.byId("modal-cancel")), value: false, background: "var(--orange)" },
            { name: "outside", tone: "accent", answer: () => view.click(view.byId("confirm-modal")), value: false, background: "var(--accent)" },
            { name: "Escape", tone: "other", answer: () => view.key("Escape"), value: false, background: "var(--accent)" },
        ];
        for (const c of cases) {
            const outcome = await ask(c.answer, c.tone);
            assert.deepEqual(outcome, {
                opened: { display: "flex", focused: "modal-confirm", icon: true, cancel: "Annuler", background: c.background, appInert: true },
                value: c.value,
                closed: "none",
                refocused: true,
                appInert: false,
            }, c.name);
        }
    });

    test("a click inside the card does nothing; Tab stays between the two buttons", async () => {
        view = await loadPage();
        let settled = false;
        const result = view.modules.shell.confirmAction("Sûr ?").then((value) => { settled = true; return value; });
        view.click(view.byId("modal-message"));
        await view.settle();
        assert.equal(settled, false);
        assert.equal(view.byId("modal-icon").textContent, "⚠️");
        assert.equal(view.text("modal-confirm"), "Confirmer");
        view.key("Tab");
        assert.equal(view.document.activeElement.id, "modal-cancel");
        view.key("Tab");
        assert.equal(view.document.activeElement.id, "modal-confirm");
        view.click(view.byId("modal-confirm"));
        assert.equal(await result, true);
    });
});

describe("one confirmation at a time", () => {
    const shownDialog = () => ({
        display: view.byId("confirm-modal").style.display,
        appInert: view.byId("app").hasAttribute("inert"),
        message: view.text("modal-message"),
    });

    // Pause, Escape, and Pause again while the first dialog still fades out.
    test("a dialog opened while the last one fades out stays until answered", async () => {
        view = await loadPage({ commands: { pause_box: () => null } });
        view.emit("status-updated", status());
        await view.settle();
        const pause = () => view.byId("btn-pause");
        view.click(pause());
        view.key("Escape");
        await view.clock.tick(50);
        view.click(pause());
        await view.clock.tick(500);
        assert.deepEqual(shownDialog(), { display: "flex", appInert: true, message: view.modules.fr["dashboard.pause_warning"] });
        assert.equal(view.document.activeElement.id, "modal-confirm");
        view.click(view.byId("modal-confirm"));
        await view.clock.tick(500);
        assert.deepEqual(view.sent().filter((c) => c === "pause_box"), ["pause_box"]);
        assert.deepEqual(shownDialog(), { display: "none", appInert: false, message: view.modules.fr["dashboard.pause_warning"] });
    });

    // Reboot asked, and the box goes away before the answer: the question went with its
    // screen, and a late confirmation sends nothing.
    test("a question is cancelled when the page moves to another screen", async () => {
        view = await loadPage({ commands: { reboot_box: () => null } });
        view.emit("status-updated", status());
        await view.settle();
        view.click(view.byId("btn-reboot"));
        view.emit("box-disconnected");
        view.click(view.byId("modal-confirm"));
        await view.clock.tick(500);
        assert.deepEqual(view.sent().filter((c) => c === "reboot_box"), []);
        assert.equal(shownDialog().display, "none");
        assert.equal(shownDialog().appInert, false);
        assert.equal(view.modules.page.currentScreen, "waiting");
    });

    test("a second question answers the first as cancelled, and is the one shown", async () => {
        view = await loadPage();
        const { confirmAction } = view.modules.shell;
        const first = confirmAction("Premier ?");
        const second = confirmAction("Second ?");
        assert.equal(await first, false);
        await view.clock.tick(500);
        assert.deepEqual(shownDialog(), { display: "flex", appInert: true, message: "Second ?" });
        view.click(view.byId("modal-confirm"));
        assert.equal(await second, true);
        await view.clock.tick(500);
        assert.deepEqual(shownDialog(), { display: "none", appInert: false, message: "Second ?" });
    });
});

describe("toasts", () => {
    test("stack, and each leaves after its own duration", async () => {
        view = await loadPage();
        const { showToast } = view.modules.shell;
        const texts = () => [...view.document.querySelectorAll("#toast-container .toast")].map((t) => t.textContent);
        showToast("<b>first</b>");
        await view.clock.tick(1000);
        showToast("second", 5000);
        assert.deepEqual(texts(), ["<b>first</b>", "second"]);
        assert.equal(view.document.querySelector("#toast-container b"), null);
        await view.clock.tick(2000 + 350);
        assert.deepEqual(texts(), ["second"]);
        await view.clock.tick(3000);
        assert.deepEqual(texts(), []);
    });
});

describe("application-update toast", () => {
    test("appears 3 s after start when an update is offered and leads to the settings", async () => {
        const offer = { version: "1.2.0", date: null, body: null, current_version: "1.0.0", rid: 7 };
        view = await loadPage({ commands: { "updater.check": () => offer, "resources.close": () => null } });
        const toast = view.byId("app-update-toast");
        await view.clock.tick(2900);
        assert.equal(toast.style.display, "none");
        await view.clock.tick(100);
        assert.equal(toast.style.display, "flex");
        assert.equal(view.text("app-update-toast-msg"), "Mise à jour disponible");
        assert.equal(view.text("app-update-toast-version"), "v1.2.0");

        view.click(view.byId("app-update-toast-msg"));
        assert.equal(view.modules.page.currentScreen, "settings");
        assert.ok(toast.classList.contains("toast-exit"));
        await view.clock.tick(200);
        assert.equal(toast.style.display, "none");
    });

    test("the close button only dismisses it; no update or a failed check shows nothing", async () => {
        const offer = { version: "1.2.0", date: null, body: null, current_version: "1.0.0", rid: 7 };
        view = await loadPage({ commands: { "updater.check": () => offer, "resources.close": () => null } });
        await view.clock.tick(3000);
        view.click(view.byId("app-update-toast-close"));
        await view.clock.tick(200);
        assert.equal(view.byId("app-update-toast").style.display, "none");
        assert.equal(view.modules.page.currentScreen, "waiting");
        await view.close();

        for (const check of [() => null, () => { throw refusal("update_check_failed", "offline"); }]) {
            view = await loadPage({ commands: { "updater.check": check } });
            await view.clock.tick(3000);
            assert.equal(view.byId("app-update-toast").style.display, "none");
            await view.close();
        }
        view = null;
    });
});
