// The waiting screen: its diagnose button and the USB diagnosis card.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, refusal, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("diagnosis card", () => {
    test("explains each result", async () => {
        const cases = [
            { name: "found", result: { platform: "linux", interface_found: true, interface_name: "usb0" }, lines: ["Interface réseau détectée (usb0).", "Le boîtier est peut-être en cours de démarrage. Patientez quelques secondes."], classes: ["status-active", "status-label"] },
            { name: "found, no name", result: { platform: "linux", interface_found: true, interface_name: null }, lines: ["Interface réseau détectée (inconnue).", "Le boîtier est peut-être en cours de démarrage. Patientez quelques secondes."], classes: ["status-active", "status-label"] },
            { name: "found, named unknown", result: { platform: "linux", interface_found: true, interface_name: "unknown" }, lines: ["Interface réseau détectée (inconnue).", "Le boîtier est peut-être en cours de démarrage. Patientez quelques secondes."], classes: ["status-active", "status-label"] },
            { name: "found, markup in the name", result: { platform: "linux", interface_found: true, interface_name: "<i>usb0</i>" }, lines: ["Interface réseau détectée (<i>usb0</i>).", "Le boîtier est peut-être en cours de démarrage. Patientez quelques secondes."], classes: ["status-active", "status-label"] },
            { name: "not found on Linux", result: { platform: "linux", interface_found: false }, lines: ["Aucune interface réseau Veydra détectée.", "Vérifiez que le câble USB-C est bien branché et que le boîtier est alimenté."], classes: ["status-danger", "alert alert-info"] },
            { name: "not found on Windows", result: { platform: "windows", interface_found: false }, lines: ["Aucune interface réseau Veydra détectée.", "Driver manquant ?1. Ouvrez le Gestionnaire de périphériques2. Cherchez un périphérique \"Unknown\" avec VID 0525 / PID A4A23. Clic droit → Mettre à jour le pilote4. Choisir parmi une liste → Microsoft → USB NCM Compatible Device"], classes: ["status-danger", "alert alert-info"] },
            { name: "not found, platform left to the page", result: { platform: "", interface_found: false }, platform: "Win32", lines: ["Aucune interface réseau Veydra détectée.", "Driver manquant ?1. Ouvrez le Gestionnaire de périphériques2. Cherchez un périphérique \"Unknown\" avec VID 0525 / PID A4A23. Clic droit → Mettre à jour le pilote4. Choisir parmi une liste → Microsoft → USB NCM Compatible Device"], classes: ["status-danger", "alert alert-info"] },
        ];
        for (const c of cases) {
            view = await loadPage({ platform: c.platform });
            const container = view.document.createElement("div");
            view.modules.waiting.renderUsbDiagnosis(container, c.result);
            assert.equal(container.querySelector("h2").textContent, "Diagnostic USB", c.name);
            const lines = [...container.querySelector(".card").children].slice(1);
            assert.deepEqual(lines.map((l) => l.textContent), c.lines, c.name);
            assert.deepEqual(lines.map((l) => l.className), c.classes, c.name);
            assert.equal(container.querySelector("i"), null, c.name);
            await view.close();
        }
        view = await loadPage();
        const container = view.document.createElement("div");
        view.modules.waiting.renderUsbDiagnosis(container, null);
        assert.equal(container.querySelector(".alert.alert-warning").textContent, "Impossible de lancer les diagnostics.");
    });
});

describe("diagnose button", () => {
    test("appears after 10 s without a box, and runs the diagnosis in place of the message", async () => {
        view = await loadPage({
            commands: { check_usb_interface: () => ({ platform: "linux", interface_found: false, interface_name: null }) },
        });
        const button = view.byId("btn-diagnose");
        await view.clock.tick(9900);
        assert.equal(button.hidden, true);
        await view.clock.tick(100);
        assert.equal(button.hidden, false);

        view.click(button);
        await view.settle();
        assert.equal(view.byId("waiting-message"), null);
        assert.equal(view.document.querySelector("#waiting-content .status-danger").textContent,
                     "Aucune interface réseau Veydra détectée.");
        assert.ok(view.document.activeElement.classList.contains("usb-diagnosis"));

        // The card stays through a disconnection; only the screen changes.
        view.emit("status-updated", status());
        view.emit("box-disconnected");
        assert.equal(view.modules.page.currentScreen, "waiting");
        assert.ok(view.document.querySelector("#waiting-content .usb-diagnosis"));
    });

    test("is hidden again when the box comes and goes, and counts its 10 s anew", async () => {
        view = await loadPage();
        await view.clock.tick(10_000);
        view.emit("status-updated", status());
        view.emit("box-disconnected");
        const button = view.byId("btn-diagnose");
        assert.equal(button.hidden, true);
        await view.clock.tick(9_000);
        assert.equal(button.hidden, true);
        await view.clock.tick(1_000);
        assert.equal(button.hidden, false);
    });

    test("a diagnosis answered after the box came is not shown", async () => {
        let answer;
        view = await loadPage({ commands: { check_usb_interface: () => new Promise((resolve) => { answer = resolve; }) } });
        await view.clock.tick(10_000);
        view.click(view.byId("btn-diagnose"));
        await view.settle();
        view.emit("status-updated", status());
        answer({ platform: "linux", interface_found: false, interface_name: null });
        await view.settle();
        view.emit("box-disconnected");
        assert.equal(view.text("waiting-message"), "Branchez le boîtier en USB-C");
        assert.equal(view.document.querySelector("#waiting-content .usb-diagnosis"), null);
    });

    test("a failing check shows the cable advice, not its error", async () => {
        view = await loadPage({ commands: { check_usb_interface: () => { throw refusal("usb_check_failed", "Failed to run ip route: x"); } } });
        await view.clock.tick(10_000);
        view.click(view.byId("btn-diagnose"));
        await view.settle();
        assert.equal(view.document.querySelector("#waiting-content .alert-info").textContent,
                     "Vérifiez que le câble USB-C est bien branché et que le boîtier est alimenté.");
        assert.doesNotMatch(view.byId("waiting-content").textContent, /ip route/);
    });
});
