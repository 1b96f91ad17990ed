// The settings' problem report: a button that shows the report the back end writes, with the
// person's private values already replaced, in a dialog where it can be read, copied to the
// clipboard or saved in a file the person chooses. Nothing is sent anywhere.
import { copyReport, getReport, saveReport } from "../backend";
import { element } from "../dom";
import { mapError } from "../errors";
import { translate } from "../i18n";
import { restoreFocus, setBackgroundInert } from "../shell";

const dialogId = "report-modal";

export function bindReport(container: HTMLElement): void {
    element(container, "btn-show-report").addEventListener("click", () => void openReport());
}

function dialogMarkup(): string {
    return `
        <div id="report-card" class="modal-card report-card" role="dialog" aria-modal="true"
             aria-labelledby="report-dialog-title" aria-describedby="report-dialog-hint">
            <h2 id="report-dialog-title" class="report-title">${translate("report.title")}</h2>
            <p id="report-dialog-hint" class="settings-hint">${translate("report.hint")}</p>
            <textarea id="report-text" readonly spellcheck="false" wrap="off" aria-busy="true"
                      aria-labelledby="report-dialog-title"></textarea>
            <div id="report-status" class="report-status" role="status"></div>
            <div class="modal-actions">
                <button type="button" id="btn-report-close" class="btn-secondary">${translate("report.close")}</button>
                <button type="button" id="btn-report-save" class="btn-secondary" disabled>${translate("report.save")}</button>
                <button type="button" id="btn-report-copy" class="btn-primary" disabled>${translate("report.copy")}</button>
            </div>
        </div>`;
}

// Says `text` in the dialog's status line: a new paragraph each time, since WebKitGTK tells
// screen readers of a live region's change only when an element comes into it.
function say(overlay: HTMLElement, text: string): void {
    const line = document.createElement("p");
    line.textContent = text;
    element(overlay, "report-status").replaceChildren(line);
}

// The dialog's controls that take the focus, in order, for Tab to go round.
function focusable(card: HTMLElement): HTMLElement[] {
    return [...card.querySelectorAll<HTMLElement>("textarea, button")]
        .filter((control) => !(control as HTMLButtonElement).disabled);
}

// Opens the dialog at once with the report being prepared; the report fills it when the back
// end answers, which takes a moment (it reads the firewall and asks the desktop). Escape or
// "Fermer" closes it, and the focus goes back to the button that opened it.
async function openReport(): Promise<void> {
    if (document.getElementById(dialogId)) return;
    const opener = document.activeElement;
    const openerId = opener instanceof HTMLElement ? opener.id : "";
    const overlay = document.createElement("div");
    overlay.id = dialogId;
    overlay.className = "modal-overlay modal-enter";
    overlay.innerHTML = dialogMarkup();
    document.body.append(overlay);
    setBackgroundInert(true);

    const card = element(overlay, "report-card");
    const text = element<HTMLTextAreaElement>(overlay, "report-text");
    const copy = element<HTMLButtonElement>(overlay, "btn-report-copy");
    const save = element<HTMLButtonElement>(overlay, "btn-report-save");
    text.value = translate("report.loading");
    text.focus();

    const close = () => {
        document.removeEventListener("keydown", onKey, true);
        overlay.remove();
        setBackgroundInert(false);
        restoreFocus(opener, openerId);
    };
    const onKey = (event: KeyboardEvent) => {
        if (event.key === "Escape") {
            event.preventDefault();
            close();
        } else if (event.key === "Tab") {
            const controls = focusable(card);
            const at = controls.indexOf(document.activeElement as HTMLElement);
            const next = (at + (event.shiftKey ? -1 : 1) + controls.length) % controls.length;
            event.preventDefault();
            controls[next]?.focus();
        }
    };
    document.addEventListener("keydown", onKey, true);
    element(overlay, "btn-report-close").addEventListener("click", close);

    let report: string;
    try {
        report = await getReport();
    } catch {
        text.value = "";
        text.removeAttribute("aria-busy");
        say(overlay, translate("report.failed"));
        return;
    }
    text.value = report;
    text.removeAttribute("aria-busy");
    text.setSelectionRange(0, 0);
    text.scrollTop = 0;
    copy.disabled = false;
    save.disabled = false;
    copy.addEventListener("click", () => void run(overlay, copy, async () => {
        await copyReport(report);
        say(overlay, translate("report.copied"));
    }));
    save.addEventListener("click", () => void run(overlay, save, async () => {
        if (await saveReport(report)) say(overlay, translate("report.saved"));
    }));
}

// One action behind its button: the button waits while it runs, a failure is said in the
// dialog's status line.
async function run(overlay: HTMLElement, button: HTMLButtonElement,
                   action: () => Promise<void>): Promise<void> {
    button.disabled = true;
    try {
        await action();
    } catch (error) {
        say(overlay, mapError(error).message);
    } finally {
        button.disabled = false;
    }
}
