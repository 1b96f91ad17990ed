// The waiting screen: shown while no box answers, it asks for the cable and, after a while,
// offers a diagnosis of the USB link.
import { detectPlatform, runUsbDiagnosis } from "../backend";
import { escapeHtml, find } from "../dom";
import { translate } from "../i18n";
import { page } from "../state";
import type { UsbCheckResult } from "../types";

// Nobody needs a diagnosis while the box is being plugged in or starting; someone whose box
// has not shown up for this long may.
const diagnoseAfterMs = 10_000;
let revealTimer: ReturnType<typeof setTimeout> | undefined;

// Each time the waiting screen comes up: a diagnosis answers for the time it was asked in,
// and is not shown once the page left it.
let stay: object = {};

// Called each time the waiting screen comes up: the plug-in message again, and the diagnose
// button offered once the screen has stayed up long enough.
export function enterWaiting(): void {
    stay = {};
    const content = document.getElementById("waiting-content");
    if (!content) return;
    const message = find(content, "waiting-message");
    if (message) message.textContent = translate("waiting.usb_disconnected");
    const button = find(content, "btn-diagnose");
    if (!button) return;
    button.hidden = true;
    clearTimeout(revealTimer);
    revealTimer = setTimeout(() => {
        if (page.currentScreen === "waiting") button.hidden = false;
    }, diagnoseAfterMs);
}

export async function diagnose(): Promise<void> {
    const askedIn = stay;
    const result = await runUsbDiagnosis();
    const content = document.getElementById("waiting-content");
    if (!content || askedIn !== stay || page.currentScreen !== "waiting") return;
    renderUsbDiagnosis(content, result);
    // The button that had the focus is gone with the rest of the content.
    content.querySelector<HTMLElement>(".usb-diagnosis")?.focus();
}

function foundMarkup(result: UsbCheckResult): string {
    const name = result.interface_name || "unknown";
    const line = name === "unknown"
        ? translate("usb.interface_found_unknown")
        : translate("usb.interface_found", { iface: escapeHtml(name) });
    return `<p class="status-active">${line}</p>
            <p class="status-label">${translate("usb.booting_hint")}</p>`;
}

function notFoundMarkup(platform: string): string {
    const advice = platform === "windows"
        ? `<strong>${translate("usb.driver_missing_title")}</strong><br>${translate("usb.driver_missing_steps")}`
        : translate("usb.check_cable");
    return `<p class="status-danger">${translate("usb.not_found")}</p>
            <div class="alert alert-info">${advice}</div>`;
}

// Replaces the container's content with the diagnosis card for `result`.
export function renderUsbDiagnosis(container: HTMLElement, result: UsbCheckResult | null): void {
    if (!result) {
        container.innerHTML = `<div class="alert alert-warning" role="alert">${translate("usb.no_diag")}</div>`;
        return;
    }
    const platform = result.platform || detectPlatform();
    const body = result.interface_found ? foundMarkup(result) : notFoundMarkup(platform);
    container.innerHTML = `<div class="card usb-diagnosis" role="status" tabindex="-1">
        <h2>${translate("usb.title")}</h2>
        ${body}
    </div>`;
}
