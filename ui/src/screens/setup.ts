// The setup wizard of a box that is not set up yet: its WiFi uplink, then its obfs4 bridges,
// then a success view and the dashboard. The protection tier is sent without asking.
import { openExternal, scanWifi, setupBridges, setupTier, setupWifi } from "../backend";
import { wizardBridgesValid } from "../bridges";
import { byId, changeNow, element, fadeIn, fadeOut, spinnerMarkup } from "../dom";
import { mapError, showErrorBanner } from "../errors";
import type { PageFailure } from "../page-failure";
import { getLocale, translate } from "../i18n";
import { bindPasswordToggles, passwordInputMarkup } from "../password";
import { showScreen } from "../shell";
import { obfs4BridgesUrl } from "../sites";
import { page } from "../state";
import type { WifiNetwork } from "../types";

const dashboardAfterSuccessMs = 3000;

// What the wizard shows: one of its steps, or the success view. Entering the wizard and each
// move make a new view; a change of language builds the same one again. Late answers and
// timers act only while the view they belong to is still the wizard's.
interface View {
    name: 1 | 2 | "success";
    // The success view's time is over: the dashboard is due whenever the wizard is shown.
    due: boolean;
}
let view: View = { name: 1, due: false };

// The language the wizard's content was built in.
let builtLocale = "";

// The network chosen in step 1, and the connection to it awaited, if any: Back, or the step
// built again, abandons it.
let chosenSsid = "";
let joining: object | null = null;

// The bridges on their way to the box, if any: step 2 built again meanwhile (in another
// language) shows them still on their way and sends nothing more.
let sendingBridges: { skip: boolean } | null = null;

const content = () => byId("setup-content");

// Enters the wizard at its first step; the caller has made "setup" the current screen.
export function startSetup(): void {
    for (const screen of document.querySelectorAll<HTMLElement>(".screen")) {
        screen.classList.remove("active", "exit-left");
        screen.toggleAttribute("inert", screen.id !== "setup-screen");
    }
    byId("setup-screen").classList.add("active");
    byId("lang-switcher").hidden = false;
    byId("setup-steps").hidden = false;
    sendingBridges = null;
    goToStep(1);
}

// Shows a step of the wizard, built anew in the current language, behind a short fade.
export function goToStep(step: 1 | 2): void {
    page.setupStep = step;
    for (const indicator of byId("setup-steps").querySelectorAll<HTMLElement>(".step")) {
        indicator.classList.toggle("active", indicator.dataset["step"] === String(step));
    }
    view = { name: step, due: false };
    buildView();
}

// Builds what the wizard shows again, in the current language: the step, or the success
// view, which keeps its way to the dashboard.
export function redrawSetup(): void {
    buildView();
}

// Shows the wizard as it was left for the settings, in the current language; once its
// success view's time is over, the dashboard instead.
export function resumeSetup(): void {
    if (view.due) {
        page.completeSetup();
        return;
    }
    showScreen("setup");
    if (builtLocale !== getLocale()) buildView();
}

// Builds the current view behind a short fade. Asked again during the fade, it builds once,
// what was asked last.
function buildView(): void {
    const container = content();
    joining = null;
    container.querySelector(".error-banner")?.remove();
    fadeOut(container, () => {
        builtLocale = getLocale();
        if (view.name === 1) buildWifiStep(container);
        else if (view.name === 2) buildBridgesStep(container);
        else container.innerHTML = successMarkup();
        fadeIn(container);
    });
}

// Four bars, as many lit as the signal deserves; the strongest signal lights them green.
export function signalBars(signal: number): string {
    const lit = signal >= 80 ? 4 : signal >= 60 ? 3 : signal >= 40 ? 2 : 1;
    const colour = signal >= 80 ? "var(--accent)" : "var(--text)";
    const bars = [4, 7, 10, 13].map((height, i) => {
        const style = i < lit ? `fill: ${colour}` : "fill: var(--text-muted); opacity: 0.3";
        return `<rect x="${i * 4}" y="${17 - height}" width="3" height="${height}" rx="1" style="${style}"/>`;
    });
    return `<svg class="signal-bars" width="18" height="17" viewBox="0 0 18 17" role="img"
                 aria-label="${Math.round(signal)} %">${bars.join("")}</svg>`;
}

// Step 1: WiFi.

function buildWifiStep(container: HTMLElement): void {
    container.innerHTML = `
        <h2>${translate("setup.wifi.title")}</h2>
        <div id="wifi-scan-area">
            <button type="button" id="btn-scan-wifi" class="btn-primary btn-block">${translate("setup.wifi.scan")}</button>
        </div>
        <div id="wifi-networks" aria-live="polite"></div>
        <form id="wifi-form" hidden>
            <p id="wifi-selected-ssid"></p>
            <div class="form-group">
                <label for="password">${translate("setup.wifi.password")}</label>
                ${passwordInputMarkup("password", "••••••••")}
            </div>
            <div class="form-row">
                <button type="button" id="btn-wifi-back" class="btn-secondary flex-1">${translate("setup.back")}</button>
                <button type="submit" id="btn-wifi-submit" class="btn-primary flex-2">${translate("setup.wifi.submit")}</button>
            </div>
            <div id="wifi-error"></div>
        </form>`;
    const form = element<HTMLFormElement>(container, "wifi-form");
    element(container, "btn-scan-wifi").addEventListener("click", () => void scan(container));
    element(container, "btn-wifi-back").addEventListener("click", () => backToNetworks(container));
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        void joinNetwork(container);
    });
    bindPasswordToggles(form);
    void scan(container);
}

// The scan runs while the list fades out; its answer replaces the list unless something else
// took the list meanwhile (a network chosen).
async function scan(container: HTMLElement): Promise<void> {
    const button = element<HTMLButtonElement>(container, "btn-scan-wifi");
    const list = element(container, "wifi-networks");
    button.disabled = true;
    button.textContent = "...";
    const showSpinner = () => {
        list.innerHTML = spinnerMarkup(20);
        fadeIn(list);
    };
    const latest = list.childElementCount > 0 ? fadeOut(list, showSpinner) : changeNow(list, showSpinner);
    let fill: () => void;
    try {
        const networks = await scanWifi();
        fill = networks.length === 0
            ? () => { list.innerHTML = `<p class="empty-list">${translate("setup.wifi.no_networks")}</p>`; }
            : () => list.replaceChildren(...networks.map((network, i) => networkCard(network, i, container)));
    } catch {
        fill = () => { list.innerHTML = `<p class="error-text" role="alert">${translate("setup.wifi.scan_failed")}</p>`; };
    }
    if (latest()) changeNow(list, fill);
    button.disabled = false;
    button.textContent = translate("setup.wifi.scan");
}

// A scanned network as a button; its SSID goes in as text and as a DOM value, never through
// markup, so that any SSID comes back exactly as the box sent it.
function networkCard(network: WifiNetwork, index: number, container: HTMLElement): HTMLElement {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "wifi-network-item";
    card.dataset["ssid"] = network.ssid;
    // The first eight cards come in one after another.
    if (index < 8) card.style.animationDelay = `${index * 50}ms`;
    const info = document.createElement("span");
    info.className = "wifi-network-info";
    info.innerHTML = signalBars(network.signal);
    info.append(textSpan("wifi-ssid", network.ssid));
    card.append(info, textSpan("wifi-security", network.security));
    card.addEventListener("click", () => chooseNetwork(container, card.dataset["ssid"] ?? ""));
    return card;
}

function textSpan(className: string, text: string): HTMLSpanElement {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    return span;
}

function chooseNetwork(container: HTMLElement, ssid: string): void {
    const scanArea = element(container, "wifi-scan-area");
    const list = element(container, "wifi-networks");
    const form = element(container, "wifi-form");
    chosenSsid = ssid;
    fadeOut(list, () => (list.hidden = true));
    fadeOut(scanArea, () => {
        scanArea.hidden = true;
        form.hidden = false;
        fadeIn(form);
        element(container, "wifi-selected-ssid").textContent = ssid;
        element(container, "password").focus();
    });
}

// Back to the networks, abandoning a connection on its way: the form is left as new for the
// next network chosen.
function backToNetworks(container: HTMLElement): void {
    const form = element(container, "wifi-form");
    joining = null;
    fadeOut(form, () => {
        form.hidden = true;
        form.classList.remove("fade-in", "fade-out");
        const submit = element<HTMLButtonElement>(container, "btn-wifi-submit");
        submit.disabled = false;
        submit.textContent = translate("setup.wifi.submit");
        element(container, "wifi-error").replaceChildren();
        element(container, "wifi-scan-area").hidden = false;
        element(container, "wifi-networks").hidden = false;
    });
}

async function joinNetwork(container: HTMLElement): Promise<void> {
    const button = element<HTMLButtonElement>(container, "btn-wifi-submit");
    if (button.disabled) return;
    const password = element<HTMLInputElement>(container, "password").value;
    button.disabled = true;
    button.textContent = translate("setup.wifi.connecting");
    const attempt = {};
    joining = attempt;
    try {
        await setupWifi(chosenSsid, password);
    } catch (error) {
        if (joining !== attempt) return;
        joining = null;
        button.disabled = false;
        button.textContent = translate("setup.wifi.submit");
        showErrorBanner(element(container, "wifi-error"), mapError(error),
                        () => void joinNetwork(container));
        return;
    }
    if (joining !== attempt) return;
    joining = null;
    goToStep(2);
}

// Step 2: bridges.

function buildBridgesStep(container: HTMLElement): void {
    const link = `<a href="${obfs4BridgesUrl}" id="bridges-link" class="bridges-link">${translate("setup.bridges.hint_link")}</a>`;
    container.innerHTML = `
        <h2><label for="bridges">${translate("setup.bridges.title")}</label></h2>
        <p class="hint" id="bridges-hint">${translate("setup.bridges.hint", { link })}</p>
        <form id="bridges-form">
            <textarea id="bridges" rows="4" spellcheck="false" autocapitalize="off"
                      placeholder="obfs4 192.168.1.1:1234 abcdef..."
                      aria-describedby="bridges-hint bridges-description"></textarea>
            <div class="form-row">
                <button type="button" id="btn-bridges-back" class="btn-secondary flex-1">${translate("setup.back")}</button>
                <button type="submit" id="btn-bridges-submit" class="btn-primary flex-2">${translate("setup.bridges.submit")}</button>
                <button type="button" id="btn-bridges-skip" class="btn-secondary flex-1" data-i18n="setup.bridges.skip">${translate("setup.bridges.skip")}</button>
            </div>
        </form>
        <p class="description" id="bridges-description">${translate("setup.bridges.description")}</p>
        <div id="bridges-error"></div>`;
    element(container, "bridges-link").addEventListener("click", (event) => {
        event.preventDefault();
        openExternal(obfs4BridgesUrl).catch(() => undefined);
    });
    element(container, "btn-bridges-back").addEventListener("click", () => goToStep(1));
    element(container, "btn-bridges-skip").addEventListener("click", () => void skipBridges(container));
    const form = element<HTMLFormElement>(container, "bridges-form");
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        void sendBridges(container);
    });
    // Enter starts a new line in the text area; Ctrl+Enter continues, as Enter does elsewhere.
    element(container, "bridges").addEventListener("keydown", (event) => {
        if (event.key === "Enter" && event.ctrlKey) {
            event.preventDefault();
            form.requestSubmit();
        }
    });
    if (sendingBridges) showSending(container, sendingBridges.skip);
}

function bridgeButtons(container: HTMLElement): HTMLButtonElement[] {
    return ["btn-bridges-back", "btn-bridges-submit", "btn-bridges-skip"]
        .map((id) => element<HTMLButtonElement>(container, id));
}

function setBusy(container: HTMLElement, busy: boolean): void {
    for (const button of bridgeButtons(container)) button.disabled = busy;
}

const bridgesButtonId = (skip: boolean) => (skip ? "btn-bridges-skip" : "btn-bridges-submit");

function showSending(container: HTMLElement, skip: boolean): void {
    setBusy(container, true);
    element(container, bridgesButtonId(skip)).innerHTML = spinnerMarkup(14);
}

async function sendBridges(container: HTMLElement): Promise<void> {
    if (sendingBridges) return;
    const text = element<HTMLTextAreaElement>(container, "bridges").value.trim();
    const errorArea = element(container, "bridges-error");
    errorArea.replaceChildren();
    if (text === "") return;
    if (!wizardBridgesValid(text)) {
        const refused: PageFailure = { code: "bridges_invalid", text: "Bridge lines refused by the wizard" };
        showErrorBanner(errorArea, mapError(refused));
        return;
    }
    await send(container, text, false);
}

async function skipBridges(container: HTMLElement): Promise<void> {
    if (sendingBridges) return;
    await send(container, "", true);
}

// Sends the bridges (or their absence) and finishes; a refusal is shown on step 2 as it is
// built then. The wizard entered anew meanwhile drops the answer.
async function send(container: HTMLElement, text: string, skip: boolean): Promise<void> {
    const request = { skip };
    sendingBridges = request;
    showSending(container, skip);
    try {
        await setupBridges(text, skip);
    } catch (error) {
        if (sendingBridges !== request) return;
        sendingBridges = null;
        setBusy(container, false);
        element(container, bridgesButtonId(skip)).textContent =
            translate(skip ? "setup.bridges.skip" : "setup.bridges.submit");
        showErrorBanner(element(container, "bridges-error"), mapError(error),
                        skip ? null : () => void sendBridges(container), () => goToStep(1));
        return;
    }
    if (sendingBridges === request) await finishSetup();
}

// Sends the tier (always 1, without an account), shows the success view, and the dashboard
// 3 s later if the success view is still what the page shows. A refused tier does not hold
// the user back.
export async function finishSetup(): Promise<void> {
    const from = view;
    try {
        await setupTier(1, null);
    } catch (error) {
        console.error("Setup finalize failed:", error);
    }
    if (view !== from) return;
    sendingBridges = null;
    byId("setup-steps").hidden = true;
    const success: View = { name: "success", due: false };
    view = success;
    buildView();
    setTimeout(() => {
        if (view !== success) return;
        success.due = true;
        if (page.currentScreen === "setup") page.completeSetup();
    }, dashboardAfterSuccessMs);
}

function successMarkup(): string {
    return `<div class="setup-success" role="status">
        <div class="success-circle">
            <svg width="32" height="32" viewBox="0 0 24 24" fill="none" style="stroke: var(--accent)"
                 stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
                <path d="M20 6 9 17l-5-5"/></svg>
        </div>
        <h2 class="success-title">${translate("setup.success_title")}</h2>
        <p class="success-subtitle">${translate("setup.success_subtitle")}</p>
    </div>`;
}
