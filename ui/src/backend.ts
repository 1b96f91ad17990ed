// The page's only road to the back end: one function per command the page uses, the event
// subscriptions, and the desktop facilities it drives (opener, autostart, self-update). The
// wrappers do not catch: each caller decides what a failure shows.
import { invoke, listen } from "./bridge";
import type { ProgressChannel, Rejection } from "./contract";
import { delay } from "./dom";
import type { PageFailure } from "./page-failure";
import type {
    AppUpdate,
    BoxStatus,
    BoxUpdateCheck,
    DownloadEvent,
    KillSwitchState,
    Platform,
    UsbCheckResult,
    WifiNetwork,
} from "./types";

export const getStatus = () => invoke<BoxStatus | null>("get_status");
export const torNewIdentity = () => invoke<unknown>("tor_new_identity");
export const rebootBox = () => invoke<unknown>("reboot_box");
export const pauseBox = () => invoke<unknown>("pause_box");
export const resumeBox = () => invoke<unknown>("resume_box");
export const scanWifi = () => invoke<WifiNetwork[]>("scan_wifi");
export const piUpdateCheck = () => invoke<BoxUpdateCheck>("pi_update_check");
export const piUpdateApply = () => invoke<unknown>("pi_update_apply");
export const isKillSwitchEnabled = () => invoke<boolean>("is_kill_switch_enabled");
export const enableKillSwitch = () => invoke<null>("enable_kill_switch");
export const disableKillSwitch = () => invoke<null>("disable_kill_switch");
export const getKillSwitchState = () => invoke<KillSwitchState>("get_kill_switch_state");

// The problem report, as plain text with the person's private values already replaced.
export const getReport = () => invoke<string>("get_report");
// Puts the report on the clipboard.
export const copyReport = (text: string) => invoke<null>("report.copy", { text });
// Saves the report in a file the person chooses in the system's dialog: true once it is
// written, false when the person cancelled.
export const saveReport = (text: string) => invoke<boolean>("report.save", { text });

// Tells the back end the page's language, for what it says without the page: the tray and
// its own notifications.
export const setLanguage = (locale: string) => invoke<null>("set_language", { locale });

export const setupBridges = (bridges: string, skip = false) =>
    invoke<unknown>("setup_bridges", { bridges: bridges.trim(), skip });

export const setupTier = (tier: number, account: string | null = null) =>
    invoke<unknown>("setup_tier", { tier, account });

// How long the box gets to join a network: this many status reads, one a second.
const associationChecks = 15;
const associationCheckMs = 1000;

// Sends the WiFi credentials, then resolves once the box reports that very network as its
// connected uplink. Status reads that fail count as misses; after the last one the call fails
// with the page's own "wifi_connection_failed".
export async function setupWifi(ssid: string, password: string): Promise<void> {
    await invoke<unknown>("setup_wifi", { ssid, password });
    for (let check = 0; check < associationChecks; ++check) {
        await delay(associationCheckMs);
        try {
            const status = await getStatus();
            if (status?.wifi_connected && status.wifi_ssid === ssid) return;
        } catch {
            // a miss like any other
        }
    }
    const failure: PageFailure = {
        code: "wifi_connection_failed",
        text: `The box did not join ${ssid} within ${associationChecks} status reads`,
    };
    throw failure;
}

// Asks the back end whether the computer has a route to the box; never fails: a failed check
// is answered as "not found", with the platform the page sees.
export async function runUsbDiagnosis(): Promise<UsbCheckResult> {
    try {
        return await invoke<UsbCheckResult>("check_usb_interface");
    } catch (error) {
        // The bridge rejects with nothing but a Rejection.
        return { platform: detectPlatform(), interface_found: false, error: (error as Rejection).text };
    }
}

// Event subscriptions, kept for the life of the page.
export const onStatusUpdated = (handler: (status: BoxStatus) => void) =>
    listen<BoxStatus>("status-updated", (event) => handler(event.payload));
export const onBoxConnected = (handler: () => void) => listen("box-connected", handler);
export const onBoxDisconnected = (handler: () => void) => listen("box-disconnected", handler);
export const onNavigateSettings = (handler: () => void) => listen("navigate-settings", handler);
export const onKillSwitchChanged = (handler: (state: KillSwitchState) => void) =>
    listen<KillSwitchState>("kill-switch-changed", (event) => handler(event.payload));

// Opens a URL in the user's default browser; the page itself stays where it is.
export const openExternal = (url: string) => invoke<null>("opener.open_url", { url });

// Shows a desktop notification; answers its number.
export const notify = (title: string, body = "") =>
    invoke<number>("notifications.notify", { title, body });

export const isAutostartEnabled = () => invoke<boolean>("autostart.is_enabled");
export const enableAutostart = () => invoke<null>("autostart.enable");
export const disableAutostart = () => invoke<null>("autostart.disable");

// The offered application update, or null when the running version is the newest.
export const checkAppUpdate = () => invoke<AppUpdate | null>("updater.check");

// Lets the back end forget an offered update the page will not install.
export const releaseAppUpdate = (update: AppUpdate) =>
    invoke<null>("resources.close", { rid: update.rid });

// Downloads, verifies and installs the offered update, reporting the download's progress;
// on success the program restarts into the new version shortly after.
export async function downloadAndInstallAppUpdate(
    update: AppUpdate,
    onProgress: (event: DownloadEvent) => void,
): Promise<void> {
    const channel: ProgressChannel = `app-update-progress-${update.rid}`;
    const unlisten = await listen<DownloadEvent>(channel, (event) => onProgress(event.payload));
    try {
        await invoke<null>("updater.download_and_install", { rid: update.rid, channel });
    } finally {
        await unlisten().catch(() => undefined);
    }
}

// The platform the page runs on, from what the web view says of itself.
export function detectPlatform(): Platform {
    const name = navigator.platform || navigator.userAgent;
    if (name.includes("Win")) return "windows";
    if (name.includes("Mac")) return "macos";
    return "linux";
}
