// The page's script: the desktop-app input restrictions, then, once the document is parsed,
// the start-up sequence that routes between the screens on the back end's events.
import { announce } from "./announce";
import {
    getStatus,
    onBoxConnected,
    onBoxDisconnected,
    onNavigateSettings,
    onStatusUpdated,
} from "./backend";
import { byId } from "./dom";
import { getLocale, initLocale, markActiveLocale, setLocale, translate } from "./i18n";
import { renderDashboard } from "./screens/dashboard";
import { renderSettings } from "./screens/settings";
import { redrawSetup, resumeSetup, startSetup } from "./screens/setup";
import { boxIsBack, warnProtectionDropped } from "./protection-warning";
import { diagnose, enterWaiting } from "./screens/waiting";
import { showScreen } from "./shell";
import { page, type ScreenName } from "./state";
import type { BoxStatus } from "./types";
import { checkAppUpdateInBackground } from "./update-toast";

// F12, Ctrl+Shift+I/J/C and Ctrl+U would open developer tools or the page source.
function isBlockedKey(event: KeyboardEvent): boolean {
    if (event.key === "F12") return true;
    if (event.ctrlKey && event.shiftKey && ["I", "J", "C"].includes(event.key)) return true;
    return event.ctrlKey && event.key === "u";
}

document.addEventListener("contextmenu", (event) => event.preventDefault());
document.addEventListener("keydown", (event) => {
    if (isBlockedKey(event)) event.preventDefault();
});

// The content policy forbids inline handlers, so the logos hide themselves from here. The
// script runs after parsing, when an image may already have failed.
function hideBrokenLogo(logo: HTMLImageElement): void {
    const hide = () => {
        logo.style.display = "none";
    };
    if (logo.complete && logo.naturalWidth === 0) hide();
    else logo.addEventListener("error", hide, { once: true });
}

const appUpdateCheckDelayMs = 3000;

function showDashboard(status: BoxStatus): void {
    showScreen("dashboard");
    renderDashboard(byId("dashboard-content"), status, true);
}

// The screen the settings were opened from, where their back arrow leads.
let settingsOpenedFrom: ScreenName = "dashboard";

function openSettings(): void {
    if (page.currentScreen !== "settings") settingsOpenedFrom = page.currentScreen;
    showScreen("settings");
    renderSettings();
}

// Back from the settings: to the wizard as it was left, to the dashboard, or to the waiting
// screen, which routes at once should the box have come meanwhile (its arrival, while the
// settings were shown, moved nothing).
function leaveSettings(): void {
    if (settingsOpenedFrom === "setup") {
        resumeSetup();
    } else if (settingsOpenedFrom === "waiting") {
        showScreen("waiting");
        enterWaiting();
        void loadStatusAndRoute();
    } else {
        returnToDashboard();
    }
}

// Back on the dashboard from the settings or at the end of the wizard, with the last status.
function returnToDashboard(): void {
    if (page.lastStatus) showDashboard(page.lastStatus);
    else showScreen("dashboard");
}

// Leaving the waiting screen: the dashboard for a set-up box, else the wizard.
function routeFromStatus(status: BoxStatus): void {
    if (status.setup_done) {
        showDashboard(status);
    } else {
        page.currentScreen = "setup";
        startSetup();
    }
}

// Counts the box's departures: a status asked before the last one is of a box gone since.
let departures = 0;

// Asks for the status and routes from it, unless the page left the waiting screen while the
// answer was on its way (a status event may have routed it already), or the box went away
// meanwhile.
async function loadStatusAndRoute(): Promise<void> {
    const askedAfter = departures;
    let status: BoxStatus | null;
    try {
        status = await getStatus();
    } catch {
        return;
    }
    if (!status || page.currentScreen !== "waiting" || departures !== askedAfter) return;
    page.lastStatus = status;
    routeFromStatus(status);
}

function onStatus(status: BoxStatus): void {
    page.lastStatus = status;
    boxIsBack();
    if (page.currentScreen === "dashboard") renderDashboard(byId("dashboard-content"), status);
    else if (page.currentScreen === "waiting") routeFromStatus(status);
}

function onDisconnected(): void {
    ++departures;
    showScreen("waiting");
    enterWaiting();
    announce(translate("waiting.usb_disconnected"));
    void warnProtectionDropped();
}

function bindLanguageSwitcher(): void {
    byId("lang-switcher").addEventListener("click", (event) => {
        const button = (event.target as Element).closest<HTMLElement>(".lang-btn");
        const locale = button?.dataset["locale"];
        if (!locale || locale === getLocale()) return;
        setLocale(locale);
        markActiveLocale();
        if (page.currentScreen === "setup") redrawSetup();
    });
}

async function start(): Promise<void> {
    initLocale();
    markActiveLocale();
    bindLanguageSwitcher();
    setTimeout(() => void checkAppUpdateInBackground(), appUpdateCheckDelayMs);
    page.openSettings = openSettings;
    page.completeSetup = returnToDashboard;
    byId("btn-diagnose").addEventListener("click", () => void diagnose());
    byId("btn-back-dashboard").addEventListener("click", leaveSettings);
    enterWaiting();
    try {
        await Promise.all([
            onNavigateSettings(openSettings),
            onBoxConnected(() => {
                boxIsBack();
                if (page.currentScreen === "waiting") void loadStatusAndRoute();
            }),
            onBoxDisconnected(onDisconnected),
            onStatusUpdated(onStatus),
        ]);
    } catch (error) {
        console.error("Subscribing to the back end's events failed:", error);
        return;
    }
    // A box that connected while the page loaded announced itself to nobody: ask.
    if (page.currentScreen === "waiting") await loadStatusAndRoute();
    // The tray asked for the settings before this page existed (the window was created for
    // them).
    if (location.hash === "#settings") openSettings();
}

document.querySelectorAll<HTMLImageElement>("img.logo").forEach(hideBrokenLogo);
if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", () => void start(), { once: true });
} else {
    void start();
}
