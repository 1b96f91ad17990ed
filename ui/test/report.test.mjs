// The settings' problem report: its group, and the dialog that shows the report, copies it and
// saves it.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain, refusal } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

// Markup and a line break in the report show as text.
const report = "Veydra Desktop problem report\nSSID: <ssid-1> <b>bold?</b>\n";

// A promise the test settles by hand.
function held() {
    let resolve;
    let reject;
    const promise = new Promise((ok, fail) => { resolve = ok; reject = fail; });
    return { promise, resolve, reject };
}

async function settings(commands = {}, locale = "fr") {
    view = await loadPage({ storage: { "veydra-locale": locale },
                            commands: { "autostart.is_enabled": () => false, ...commands } });
    view.emit("navigate-settings");
    await view.settle();
    return view;
}

const $ = (selector) => view.document.querySelector(selector);

// What the dialog shows and how it is reached.
function dialog() {
    const card = $("#report-modal [role=dialog]");
    if (!card) return null;
    const text = $("#report-text");
    return {
        modal: card.getAttribute("aria-modal"),
        title: view.text(card.getAttribute("aria-labelledby")),
        hint: view.text(card.getAttribute("aria-describedby")),
        text: text.value,
        busy: text.getAttribute("aria-busy"),
        buttons: [...card.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]),
        status: view.text("report-status"),
        focus: view.document.activeElement?.id,
        backgroundInert: view.byId("app").hasAttribute("inert"),
    };
}

const hintFr = "Un rapport sur le programme, ce système et le boîtier, à lire avant de le confier à " +
    "l'assistance. Les noms de réseaux, mots de passe, bridges, adresses et votre nom y sont remplacés " +
    "par des repères. Rien n'est envoyé.";

describe("problem report", () => {
    test("shows the report in a labelled dialog as text, and gives the focus back on Escape", async () => {
        const answer = held();
        await settings({ get_report: () => answer.promise });
        const group = $("#settings-content section:last-child");
        assert.equal(group.querySelector(".settings-group-title").textContent, "Rapport de diagnostic");
        const show = $("#btn-show-report");
        assert.equal(show.textContent, "Afficher le rapport");
        show.focus();
        view.click(show);
        await view.settle();
        assert.deepEqual(dialog(), {
            modal: "true", title: "Rapport de diagnostic", hint: hintFr,
            text: "Préparation du rapport…", busy: "true",
            buttons: [["Fermer", false], ["Enregistrer…", true], ["Copier", true]],
            status: "", focus: "report-text", backgroundInert: true,
        });

        answer.resolve(report);
        await view.settle();
        assert.deepEqual({ ...dialog(), hint: undefined }, {
            modal: "true", title: "Rapport de diagnostic", hint: undefined, text: report, busy: null,
            buttons: [["Fermer", false], ["Enregistrer…", false], ["Copier", false]],
            status: "", focus: "report-text", backgroundInert: true,
        });
        assert.equal($("#report-modal b"), null);
        assert.deepEqual(view.sent().filter((name) => name === "get_report"), ["get_report"]);

        view.key("Escape");
        assert.equal(dialog(), null);
        assert.equal(view.byId("app").hasAttribute("inert"), false);
        assert.equal(view.document.activeElement, show);
    });

    test("copies and saves the text shown, says how it went, and words refusals", async () => {
        const cases = [
            { button: "btn-report-copy", answer: () => null, status: "Rapport copié dans le presse-papiers",
              sent: ["report.copy", { text: report }] },
            { button: "btn-report-save", answer: () => true, status: "Rapport enregistré",
              sent: ["report.save", { text: report }] },
            { button: "btn-report-save", answer: () => false, status: "",
              sent: ["report.save", { text: report }] },
            { button: "btn-report-copy", answer: () => { throw refusal("clipboard_failed", "no display"); },
              status: "Impossible de copier le rapport.", sent: ["report.copy", { text: report }] },
            { button: "btn-report-save", answer: () => { throw refusal("report_not_saved", "Permission denied"); },
              status: "Impossible d'enregistrer le rapport.", sent: ["report.save", { text: report }] },
        ];
        for (const c of cases) {
            await settings({ get_report: () => report, "report.copy": c.answer, "report.save": c.answer });
            view.click($("#btn-show-report"));
            await view.settle();
            view.click(view.byId(c.button));
            assert.equal(view.byId(c.button).disabled, true, "the button waits for the answer");
            await view.settle();
            const call = view.calls.at(-1);
            assert.deepEqual([call.command, plain(call.args)], c.sent);
            assert.equal(dialog().status, c.status, c.status);
            assert.equal(view.byId(c.button).disabled, false);
            await view.close();
        }
        view = null;
    });

    test("keeps Tab among the dialog's controls that can take it", async () => {
        const answer = held();
        await settings({ get_report: () => answer.promise });
        view.click($("#btn-show-report"));
        await view.settle();
        const order = (count) => Array.from({ length: count }, () => {
            view.key("Tab");
            return view.document.activeElement.id;
        });
        assert.deepEqual(order(3), ["btn-report-close", "report-text", "btn-report-close"]);
        answer.resolve(report);
        await view.settle();
        assert.deepEqual(order(4), ["btn-report-save", "btn-report-copy", "report-text", "btn-report-close"]);
    });

    test("says when no report could be made, and offers nothing to copy", async () => {
        await settings({ get_report: () => { throw refusal("internal", "no report"); } });
        view.click($("#btn-show-report"));
        await view.settle();
        const shown = dialog();
        assert.equal(shown.text, "");
        assert.equal(shown.status, "Impossible de préparer le rapport.");
        assert.deepEqual(shown.buttons, [["Fermer", false], ["Enregistrer…", true], ["Copier", true]]);
        view.click(view.byId("btn-report-close"));
        assert.equal(dialog(), null);
    });

    test("a report that comes after the dialog was closed goes nowhere", async () => {
        const answer = held();
        await settings({ get_report: () => answer.promise });
        view.click($("#btn-show-report"));
        await view.settle();
        view.click(view.byId("btn-report-close"));
        answer.resolve(report);
        await view.settle();
        assert.equal(dialog(), null);
        assert.equal($("#report-modal"), null);
    });

    test("speaks English when the page does", async () => {
        await settings({ get_report: () => report }, "en");
        assert.equal($("#settings-report-title").textContent, "Problem report");
        assert.equal($("#btn-show-report").textContent, "Show the report");
        view.click($("#btn-show-report"));
        await view.settle();
        const shown = dialog();
        assert.equal(shown.title, "Problem report");
        assert.equal(shown.hint, "A report on the program, this system and the box, to read before you " +
            "hand it to support. Network names, passwords, bridges, addresses and your name are replaced " +
            "by markers. Nothing is sent.");
        assert.deepEqual(shown.buttons, [["Close", false], ["Save…", false], ["Copy", false]]);
    });
});
