// The dashboard: the protection state of a set-up box and its actions. Rebuilt from each
// status while it is shown; it asks the back end only for the kill switch's state, and follows
// that state's changes.
import { announce } from "../announce";
import {
    getKillSwitchState,
    onKillSwitchChanged,
    openExternal,
    pauseBox,
    rebootBox,
    resumeBox,
    torNewIdentity,
} from "../backend";
import { escapeHtml, find, renderInto, spinnerMarkup } from "../dom";
import { mapError } from "../errors";
import { isSingular, translate, type TextKey } from "../i18n";
import { confirmAction, showToast } from "../shell";
import { isProtected } from "../protection";
import { connectionCheckUrl } from "../sites";
import { page } from "../state";
import type { BoxStatus, KillSwitchState } from "../types";

export function formatUptime(seconds: number | null | undefined): string {
    if (!seconds) return "—";
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    return hours > 0 ? `${hours}h ${minutes}min` : `${minutes}min`;
}

interface Badge {
    className: "connected" | "bootstrapping" | "disconnected";
    dot: "green" | "orange" | "red";
    text: TextKey;
}

export function badgeOf(status: BoxStatus | null): Badge {
    if (!status) return { className: "disconnected", dot: "red", text: "dashboard.disconnected" };
    if (status.paused) return { className: "bootstrapping", dot: "orange", text: "dashboard.paused" };
    if (isProtected(status)) return { className: "connected", dot: "green", text: "dashboard.connected" };
    return { className: "bootstrapping", dot: "orange", text: "dashboard.connecting" };
}

const badgeMarkup = (badge: Badge) =>
    `<div class="status-badge ${badge.className}">
        <span class="status-dot ${badge.dot}" aria-hidden="true"></span>
        <span>${translate(badge.text)}</span>
    </div>`;

const row = (label: string, value: string) =>
    `<div class="status-row"><span class="status-label">${label}</span>${value}</div>`;

const activity = (active: boolean) =>
    `<span class="status-value ${active ? "status-active" : "status-inactive"}">${translate(active ? "dashboard.active" : "dashboard.inactive")}</span>`;

function torCard(status: BoxStatus, flashing: boolean): string {
    const percent = status.tor_bootstrap;
    const pulse = isProtected(status) ? "" : " progress-active";
    return `<div class="card${flashing ? " card-flash" : ""}" id="tor-card">
        <div class="card-header" id="tor-card-title">${translate("dashboard.tor_bootstrap")}</div>
        <div class="progress-bar" role="progressbar" aria-labelledby="tor-card-title"
             aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.min(percent, 100)}">
            <div class="progress-fill${pulse}" style="width: ${Math.min(percent, 100)}%"></div>
        </div>
        <div class="progress-label">${percent}%</div>
    </div>`;
}

function networkCard(status: BoxStatus): string {
    const ssid = status.wifi_ssid
        ? escapeHtml(status.wifi_ssid)
        : translate("dashboard.inactive");
    const wifiClass = status.wifi_connected ? "status-active" : "status-inactive";
    return `<div class="card">
        <div class="card-header">${translate("dashboard.network")}</div>
        ${row("IP", `<a href="${connectionCheckUrl}" id="link-check-ip" class="bridges-link">${translate("dashboard.check_ip")}</a>`)}
        ${row(translate("dashboard.wifi"), `<span class="status-value ${wifiClass}">${ssid}</span>`)}
        ${row(translate("dashboard.bridges"), `<span class="status-value">${bridgesCount(status.bridges_count)}</span>`)}
        ${row(translate("killswitch.title"), killSwitchValue(killSwitchShown))}
    </div>`;
}

const bridgesCount = (count: number) =>
    translate(isSingular(count) ? "dashboard.bridges_active_one" : "dashboard.bridges_active",
              { count: String(count) });

function systemCard(status: BoxStatus): string {
    return `<div class="card">
        <div class="card-header">${translate("dashboard.system")}</div>
        ${row(translate("dashboard.jitter"), activity(status.jitter_active))}
        ${row(translate("dashboard.noise"), activity(status.noise_active))}
        ${row(translate("dashboard.uptime"), `<span class="status-value mono">${formatUptime(status.uptime_seconds)}</span>`)}
    </div>`;
}

// The play and pause signs, drawn: the system's fonts have no pause sign that reads well.
const playIcon = `<path d="M4 2.5v11l9-5.5z" fill="currentColor"/>`;
const pauseIcon = `<path d="M4.5 3v10M11.5 3v10" stroke="currentColor" stroke-width="3"/>`;
const icon = (paths: string) =>
    `<svg class="button-icon" width="12" height="12" viewBox="0 0 16 16" aria-hidden="true">${paths}</svg>`;

const checkMark = (size: number) =>
    `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor"
          stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"
          class="check-mark"><path d="M20 6 9 17l-5-5"/></svg>`;

// New identity's request, from the click to the end of its success shown for 2 s. Statuses
// that arrive meanwhile show it too, so that no enabled button appears during the request.
type IdentityStep = "ready" | "asking" | "changed";

function identityButton(status: BoxStatus, step: IdentityStep): string {
    const classes = "btn-primary btn-block";
    if (step === "asking") {
        return `<button type="button" id="btn-new-identity" class="${classes}" disabled>${spinnerMarkup(16)}</button>`;
    }
    if (step === "changed") {
        return `<button type="button" id="btn-new-identity" class="${classes} btn-success" disabled
                >${checkMark(18)}${translate("dashboard.identity_changed")}</button>`;
    }
    const dimmed = !isProtected(status);
    return `<button type="button" id="btn-new-identity" class="${classes}${dimmed ? " dimmed" : ""}"
                ${dimmed ? 'aria-disabled="true"' : ""}>${translate("dashboard.new_identity")}</button>`;
}

function actionsMarkup(status: BoxStatus, identity: IdentityStep): string {
    const pauseLabel = status.paused
        ? `${icon(playIcon)} ${translate("dashboard.resume")}`
        : `${icon(pauseIcon)} ${translate("dashboard.pause")}`;
    return `${identityButton(status, identity)}
        <div class="actions-row">
            <button type="button" id="btn-reboot" class="btn-secondary btn-danger">${translate("dashboard.reboot")}</button>
            <button type="button" id="btn-pause" class="btn-secondary btn-warning"
                    data-paused="${status.paused}">${pauseLabel}</button>
            <button type="button" id="btn-settings" class="btn-secondary btn-settings"
                    aria-label="${translate("dashboard.settings")}" title="${translate("dashboard.settings")}">⚙</button>
        </div>`;
}

// What each container shows: the status, new identity's step and the tor card's glow it was
// built from, and its markup. Statuses come every second and most change nothing the
// dashboard shows (the uptime moves by the minute): those leave the page alone. An action
// that leaves its button waiting for the box forgets the markup, so that the next status sets
// the button back.
interface Shown {
    status: BoxStatus | null;
    identity: IdentityStep;
    flashing: boolean;
    markup: string | null;
}
const shown = new WeakMap<HTMLElement, Shown>();

// The container's state; the first time, its clicks are wired too, once for whatever it will
// hold, since its content is patched and replaced piece by piece, and it starts following the
// kill switch, whose rules may change at any time (another program removing them).
function shownIn(container: HTMLElement): Shown {
    let state = shown.get(container);
    if (!state) {
        state = { status: null, identity: "ready", flashing: false, markup: null };
        shown.set(container, state);
        container.addEventListener("click", (event) => onClick(container, event));
        onKillSwitchChanged((killSwitch) => heardKillSwitch(container, killSwitch))
            .catch(() => undefined);
    }
    return state;
}

// Shows the dashboard of `status` in the container. The kill switch's state is asked when the
// dashboard comes into sight (`entering`) and when a status changes what it shows, not at
// every status: a call to the back end at each of them would cost the page for nothing.
export function renderDashboard(
    container: HTMLElement, status: BoxStatus | null, entering = false): void {
    shownIn(container).status = status;
    const rebuilt = update(container);
    if (status && (rebuilt || entering)) void showKillSwitchState(container);
    announce(translate(badgeOf(status).text));
}

// Builds the container's markup anew if it changed; tells whether it did.
function update(container: HTMLElement): boolean {
    const state = shownIn(container);
    const { status } = state;
    const badge = badgeMarkup(badgeOf(status));
    const markup = status
        ? badge + torCard(status, state.flashing) + networkCard(status) + systemCard(status) +
          actionsMarkup(status, state.identity)
        : badge;
    if (markup === state.markup) return false;
    const focusedId = focusedIdWithin(container);
    renderInto(container, markup);
    state.markup = markup;
    // Rebuilt while the user works with the keyboard, it keeps the focus on the same control.
    if (focusedId && !container.contains(document.activeElement)) {
        find(container, focusedId)?.focus();
    }
    return true;
}

function focusedIdWithin(container: HTMLElement): string | null {
    const focused = document.activeElement;
    return focused instanceof HTMLElement && focused.id && container.contains(focused)
        ? focused.id
        : null;
}

// The kill switch's state as last heard, shown while it is asked again, so that the row does
// not flicker through "…" when the dashboard is built anew. Unknown until the first answer.
let killSwitchShown: KillSwitchState | null = null;

function killSwitchLook(killSwitch: KillSwitchState | null): { text: string; className: string } {
    if (killSwitch === null) return { text: "…", className: "status-value" };
    if (killSwitch.removed) {
        return { text: translate("dashboard.killswitch_removed"), className: "status-value status-warning" };
    }
    return {
        text: translate(killSwitch.enabled ? "dashboard.active" : "dashboard.inactive"),
        className: `status-value ${killSwitch.enabled ? "status-active" : "status-inactive"}`,
    };
}

function killSwitchValue(killSwitch: KillSwitchState | null): string {
    const { text, className } = killSwitchLook(killSwitch);
    return `<span class="${className}" id="killswitch-status">${text}</span>`;
}

async function showKillSwitchState(container: HTMLElement): Promise<void> {
    try {
        heardKillSwitch(container, await getKillSwitchState());
    } catch {
        // the row keeps what it showed
    }
}

// The row changes in place; the rest of the dashboard is left as it is.
function heardKillSwitch(container: HTMLElement, killSwitch: KillSwitchState): void {
    killSwitchShown = killSwitch;
    update(container);
}

// The dashboard's actions, by the id of the control that was clicked.
type Action = (container: HTMLElement, control: HTMLElement, event: Event) => void;
const actions = new Map<string, Action>([
    ["btn-new-identity", (container, button) => void newIdentity(container, button)],
    ["btn-reboot", (container, button) => void reboot(container, button as HTMLButtonElement)],
    ["btn-pause", (container, button) => void pauseOrResume(container, button as HTMLButtonElement)],
    ["btn-settings", () => page.openSettings()],
    ["link-check-ip", (_container, _link, event) => {
        event.preventDefault();
        openExternal(connectionCheckUrl).catch(() => undefined);
    }],
]);

function onClick(container: HTMLElement, event: Event): void {
    const control = event.target instanceof Element ? event.target.closest("button, a") : null;
    if (control instanceof HTMLElement && container.contains(control)) {
        actions.get(control.id)?.(container, control, event);
    }
}

async function newIdentity(container: HTMLElement, button: HTMLElement): Promise<void> {
    const state = shownIn(container);
    if (state.identity !== "ready" || button.getAttribute("aria-disabled") === "true") return;
    const step = (identity: IdentityStep) => {
        state.identity = identity;
        update(container);
    };
    state.flashing = true;
    step("asking");
    try {
        await torNewIdentity();
        step("changed");
        announce(translate("dashboard.identity_changed"));
        setTimeout(() => step("ready"), 2000);
    } catch (error) {
        console.error("New identity failed:", error);
        step("ready");
    }
    setTimeout(() => {
        state.flashing = false;
        update(container);
    }, 600);
}

// Shows `button` waiting for the box, whose next status sets it back.
function awaitBox(container: HTMLElement, button: HTMLButtonElement): void {
    button.disabled = true;
    button.textContent = "...";
    shownIn(container).markup = null;
}

async function reboot(container: HTMLElement, button: HTMLButtonElement): Promise<void> {
    const confirmed = await confirmAction(
        translate("dashboard.reboot_warning"), translate("dashboard.reboot"), null, "danger");
    if (!confirmed) return;
    awaitBox(container, button);
    try {
        await rebootBox();
    } catch {
        showToast(translate("dashboard.error"));
    }
}

async function pauseOrResume(container: HTMLElement, button: HTMLButtonElement): Promise<void> {
    const paused = button.dataset["paused"] === "true";
    const confirmed = paused
        ? await confirmAction(translate("dashboard.resume_warning"), translate("dashboard.resume"), null, "accent")
        : await confirmAction(translate("dashboard.pause_warning"), translate("dashboard.pause"), null, "warning");
    if (!confirmed) return;
    awaitBox(container, button);
    try {
        await (paused ? resumeBox() : pauseBox());
    } catch (error) {
        showToast(mapError(error).message);
    }
    button.disabled = false;
}
