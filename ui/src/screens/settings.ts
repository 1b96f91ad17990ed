// The settings screen: the box's bridges and WiFi, the kill switch, start at login, the
// language, both software updates and the problem report. Built anew each time it is entered;
// nothing typed survives leaving it.
import {
    detectPlatform,
    disableAutostart,
    disableKillSwitch,
    enableAutostart,
    enableKillSwitch,
    getKillSwitchState,
    isAutostartEnabled,
    onKillSwitchChanged,
    openExternal,
    setupBridges,
} from "../backend";
import { settingsBridgesValid } from "../bridges";
import { byId, element, escapeHtml, find, renderInto } from "../dom";
import { mapError } from "../errors";
import { getStoredLocale, markActiveLocale, setLocale, translate } from "../i18n";
import { showToast } from "../shell";
import { obfs4BridgesUrl } from "../sites";
import type { KillSwitchState } from "../types";
import { bindReport } from "./settings-report";
import { bindUpdates } from "./settings-updates";
import { bindWifiPanel } from "./settings-wifi";

const invalidBorderMs = 2000;
const savedLabelMs = 2000;

export function renderSettings(): void {
    const container = byId("settings-content");
    container.innerHTML = bridgesGroup() + wifiGroup() + killSwitchGroup() + autostartGroup() +
        languageGroup() + updatesGroup() + reportGroup();
    container.querySelector(".lang-row")?.append(...languageButtons());
    bindBridges(container);
    bindWifiPanel(container);
    bindKillSwitch(container);
    bindAutostart(container);
    bindLanguage(container);
    bindUpdates(container);
    bindReport(container);
}

const group = (id: string, body: string) =>
    `<section class="settings-group" aria-labelledby="${id}">${body}</section>`;

const title = (id: string, text: string) =>
    `<h2 class="settings-group-title" id="${id}">${text}</h2>`;

function bridgesGroup(): string {
    const link = `<a href="${obfs4BridgesUrl}" id="settings-bridges-link" class="bridges-link">${translate("settings.bridges_hint_link")}</a>`;
    return group("settings-bridges-title", `
        <h2 class="settings-group-title" id="settings-bridges-title"><label for="bridges-input">${translate("settings.bridges")}</label></h2>
        <p class="settings-hint" id="settings-bridges-hint">${translate("settings.bridges_hint", { link })}</p>
        <textarea id="bridges-input" rows="3" spellcheck="false" autocapitalize="off"
                  placeholder="obfs4 192.168.1.1:1234 abcdef..."
                  aria-describedby="settings-bridges-hint"></textarea>
        <button type="button" id="btn-save-bridges" class="btn-primary btn-block">${translate("settings.bridges_save")}</button>`);
}

function wifiGroup(): string {
    return group("settings-wifi-title", `
        <div class="settings-row">
            ${title("settings-wifi-title", translate("settings.wifi"))}
            <button type="button" id="btn-scan-wifi" class="btn-secondary">${translate("settings.wifi_scan")}</button>
        </div>
        <div id="wifi-scan-results" aria-live="polite"></div>`);
}

const toggle = (id: string, labelledBy: string, extra = "") =>
    `<button type="button" role="switch" id="${id}" class="toggle" data-enabled="false"
             aria-checked="false" aria-labelledby="${labelledBy}" ${extra}></button>`;

function killSwitchTip(): string {
    if (detectPlatform() === "macos") return translate("killswitch.macos_unavailable");
    return [translate("killswitch.description"), translate("killswitch.requires_admin"),
            translate("killswitch.disables_on_close")].join(" ");
}

// The information mark is an "i" in a circle the style sheet draws: the system's fonts have
// no glyph for the circled letter.
function killSwitchGroup(): string {
    const tip = escapeHtml(killSwitchTip());
    const unavailable = detectPlatform() === "macos";
    return group("settings-killswitch-title", `
        <div class="settings-row">
            ${title("settings-killswitch-title", translate("killswitch.title"))}
            <span class="info-tip" id="killswitch-tip" tabindex="0" role="note"
                  data-tip="${tip}" aria-label="${tip}">i</span>
            ${toggle("toggle-killswitch", "settings-killswitch-title",
                     `aria-describedby="killswitch-tip"${unavailable ? ' aria-disabled="true"' : ""}`)}
        </div>
        <div id="killswitch-notes"></div>`);
}

function autostartGroup(): string {
    return group("settings-autostart-title", `
        <div class="settings-row">
            ${title("settings-autostart-title", translate("settings.autostart"))}
            ${toggle("toggle-autostart", "settings-autostart-title")}
        </div>`);
}

function languageGroup(): string {
    return group("settings-language-title", `
        <div class="settings-row">
            ${title("settings-language-title", translate("settings.language"))}
            <div class="lang-row" role="group" aria-labelledby="settings-language-title"></div>
        </div>`);
}

function updatesGroup(): string {
    const check = (id: string, labelId: string) =>
        `<button type="button" id="${id}" class="btn-secondary btn-check" aria-describedby="${labelId}">${translate("settings.check_update")}</button>`;
    return group("settings-updates-title", `
        ${title("settings-updates-title", translate("settings.app_update"))}
        <div class="settings-row">
            <span class="settings-label" id="app-update-label">${translate("settings.app_update_label")}</span>
            ${check("btn-check-update", "app-update-label")}
        </div>
        <div id="app-update-status" class="update-status-line" role="status"></div>
        <div class="settings-row">
            <span class="settings-label" id="pi-update-label">${translate("settings.pi_update_label")}</span>
            ${check("btn-check-pi-update", "pi-update-label")}
        </div>
        <div id="pi-update-status" class="update-status-line" role="status"></div>`);
}

function reportGroup(): string {
    return group("settings-report-title", `
        ${title("settings-report-title", translate("report.title"))}
        <p class="settings-hint" id="settings-report-hint">${translate("report.hint")}</p>
        <button type="button" id="btn-show-report" class="btn-secondary btn-block"
                aria-describedby="settings-report-hint">${translate("report.show")}</button>`);
}

// The floating switcher's flag buttons, copied, marked for the remembered language.
function languageButtons(): HTMLElement[] {
    return [...byId("lang-switcher").querySelectorAll<HTMLElement>(".lang-btn")].map((original) => {
        const button = original.cloneNode(true) as HTMLElement;
        const active = button.dataset["locale"] === getStoredLocale();
        button.classList.toggle("lang-btn-active", active);
        button.setAttribute("aria-pressed", String(active));
        return button;
    });
}

function bindBridges(container: HTMLElement): void {
    element(container, "settings-bridges-link").addEventListener("click", (event) => {
        event.preventDefault();
        openExternal(obfs4BridgesUrl).catch(() => undefined);
    });
    const input = element<HTMLTextAreaElement>(container, "bridges-input");
    const save = element<HTMLButtonElement>(container, "btn-save-bridges");
    save.addEventListener("click", async () => {
        const text = input.value.trim();
        if (text === "") return;
        if (!settingsBridgesValid(text)) {
            markInvalid(input);
            return;
        }
        save.disabled = true;
        save.textContent = "...";
        try {
            await setupBridges(text, false);
        } catch (error) {
            console.error("Save bridges failed:", error);
            save.disabled = false;
            save.textContent = translate("settings.bridges_save");
            return;
        }
        save.textContent = translate("settings.bridges_saved");
        setTimeout(() => {
            save.disabled = false;
            save.textContent = translate("settings.bridges_save");
        }, savedLabelMs);
    });
}

// The red border's end, for a save refused again while it shows: it then lasts from the last.
const invalidBorderEnds = new WeakMap<HTMLElement, ReturnType<typeof setTimeout>>();

function markInvalid(input: HTMLElement): void {
    clearTimeout(invalidBorderEnds.get(input));
    input.classList.add("input-invalid");
    input.setAttribute("aria-invalid", "true");
    invalidBorderEnds.set(input, setTimeout(() => {
        input.classList.remove("input-invalid");
        input.removeAttribute("aria-invalid");
    }, invalidBorderMs));
}

function setToggle(switchElement: HTMLElement, on: boolean): void {
    switchElement.dataset["enabled"] = String(on);
    switchElement.classList.toggle("active", on);
    switchElement.setAttribute("aria-checked", String(on));
}

const isOn = (switchElement: HTMLElement) => switchElement.dataset["enabled"] === "true";

// The kill switch as last heard, and whether a change asked from the toggle awaits its answer,
// which may take long: the firewall waits for the person's password. Both outlive one build of
// the screen, so that the screen rebuilt in another language, or left and entered again,
// still shows the change being asked and takes no second one.
let killSwitchKnown: KillSwitchState = { enabled: false, ipv6_covered: true, removed: false };
let killSwitchAsking = false;
let followingKillSwitch = false;

function bindKillSwitch(container: HTMLElement): void {
    const killSwitch = element(container, "toggle-killswitch");
    if (detectPlatform() === "macos") {
        killSwitch.classList.add("disabled");
        return;
    }
    showKillSwitch();
    followKillSwitch();
    getKillSwitchState().then(heardKillSwitch, () => undefined);
    killSwitch.addEventListener("click", () => void changeKillSwitch());
}

// One subscription for the page's life, made at the screen's first build; the firewall may
// change under it at any time (another program removing the rules, the program putting them
// back).
function followKillSwitch(): void {
    if (followingKillSwitch) return;
    followingKillSwitch = true;
    onKillSwitchChanged(heardKillSwitch).catch(() => {
        followingKillSwitch = false;
    });
}

function heardKillSwitch(state: KillSwitchState): void {
    killSwitchKnown = state;
    showKillSwitch();
}

// The toggle moves only once the firewall has answered: until then it shows the change
// pending and ignores further presses. A refusal leaves it where it was, with the reason.
async function changeKillSwitch(): Promise<void> {
    if (killSwitchAsking) return;
    const wanted = !killSwitchKnown.enabled;
    killSwitchAsking = true;
    showKillSwitch();
    try {
        await (wanted ? enableKillSwitch() : disableKillSwitch());
        killSwitchKnown = { ...killSwitchKnown, enabled: wanted, removed: false };
    } catch (error) {
        showToast(mapError(error).message);
    }
    killSwitchAsking = false;
    showKillSwitch();
}

interface Note {
    id: string;
    className: string;
    role: "alert" | "note";
    text: string;
}

// What the toggle's position alone does not say: rules taken away by another program, and
// IPv6 traffic the rules cannot hold.
function killSwitchNotes(state: KillSwitchState): Note[] {
    const notes: Note[] = [];
    if (state.removed) {
        notes.push({ id: "killswitch-removed-note", className: "killswitch-note killswitch-note-warning",
                     role: "alert", text: translate("killswitch.removed") });
    }
    if (!state.ipv6_covered) {
        notes.push({ id: "killswitch-ipv6-note", className: "killswitch-note", role: "note",
                     text: translate("killswitch.ipv6_uncovered") });
    }
    return notes;
}

// Shows the kill switch as known on the screen's current build, if it has one.
function showKillSwitch(): void {
    const container = byId("settings-content");
    const killSwitch = find(container, "toggle-killswitch");
    const notesArea = find(container, "killswitch-notes");
    if (!killSwitch || !notesArea) return;
    setToggle(killSwitch, killSwitchKnown.enabled);
    if (killSwitchAsking) killSwitch.setAttribute("aria-busy", "true");
    else killSwitch.removeAttribute("aria-busy");
    const notes = killSwitchNotes(killSwitchKnown);
    renderInto(notesArea, notes.map((note) =>
        `<p class="${note.className}" id="${note.id}" role="${note.role}">${note.text}</p>`).join(""));
    killSwitch.setAttribute("aria-describedby",
                            ["killswitch-tip", ...notes.map((note) => note.id)].join(" "));
}

// Flipped only once the entry is written or removed, one change at a time. The state asked
// when the screen is built is shown unless a change was made before it came.
function bindAutostart(container: HTMLElement): void {
    const autostart = element(container, "toggle-autostart");
    let changed = false;
    let changing = false;
    isAutostartEnabled().then((on) => {
        if (!changed) setToggle(autostart, on);
    }, () => undefined);
    autostart.addEventListener("click", async () => {
        if (changing) return;
        const wasOn = isOn(autostart);
        changing = true;
        try {
            await (wasOn ? disableAutostart() : enableAutostart());
            changed = true;
            setToggle(autostart, !wasOn);
        } catch {
            // the toggle stays as it was
        } finally {
            changing = false;
        }
    });
}

function bindLanguage(container: HTMLElement): void {
    container.querySelector(".lang-row")?.addEventListener("click", (event) => {
        const locale = (event.target as Element).closest<HTMLElement>(".lang-btn")?.dataset["locale"];
        if (!locale || locale === getStoredLocale()) return;
        setLocale(locale);
        markActiveLocale();
        renderSettings();
        // The button pressed went with the old screen: the focus goes to its successor.
        byId("settings-content").querySelector<HTMLElement>(`.lang-row [data-locale="${locale}"]`)?.focus();
    });
}
