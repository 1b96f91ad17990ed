// The settings screen's WiFi panel: scan, choose a network, type its password, connect.
// Its button scans, or cancels a scan running or shown; a cancelled scan's late answer is
// dropped.
import { scanWifi, setupWifi } from "../backend";
import { changeNow, element, fadeIn, fadeOut, spinnerMarkup, type Latest } from "../dom";
import { mapError } from "../errors";
import { translate } from "../i18n";
import { bindPasswordToggles, passwordInputMarkup } from "../password";
import type { WifiNetwork } from "../types";
import { signalBars } from "./setup";

type PanelState = "idle" | "scanning" | "results" | "form" | "done";

export function bindWifiPanel(container: HTMLElement): void {
    const button = element<HTMLButtonElement>(container, "btn-scan-wifi");
    const area = element(container, "wifi-scan-results");
    let state: PanelState = "idle";
    // The scan whose answer is awaited; any other one's answer is dropped.
    let awaited: object | null = null;

    const label = (key: "settings.wifi_scan" | "settings.wifi_cancel" | "settings.wifi_clear") => {
        button.textContent = translate(key);
    };

    // Every change of the area goes through changeNow or fadeOut, so that one asked later,
    // a scan pressed during a fade, supersedes what the fade would have shown.
    const toIdle = () => {
        state = "idle";
        awaited = null;
        label("settings.wifi_scan");
        changeNow(area, () => area.replaceChildren());
    };

    const scan = async () => {
        state = "scanning";
        const run = {};
        awaited = run;
        label("settings.wifi_cancel");
        changeNow(area, () => {
            area.innerHTML = spinnerMarkup(20);
        });
        let networks: WifiNetwork[];
        try {
            networks = await scanWifi();
        } catch {
            if (awaited !== run) return;
            toIdle();
            area.innerHTML = `<p class="error-text" role="alert">${translate("settings.wifi_scan_failed")}</p>`;
            return;
        }
        if (awaited !== run) return;
        state = "results";
        label("settings.wifi_clear");
        changeNow(area, () => showNetworks(networks));
    };

    const showNetworks = (networks: WifiNetwork[]) => {
        if (networks.length === 0) {
            area.innerHTML = `<p class="empty-list">${translate("settings.wifi_no_networks")}</p>`;
            return;
        }
        area.replaceChildren(...networks.map((network) => {
            const row = networkRow(network);
            row.addEventListener("click", () => showForm(network.ssid));
            return row;
        }));
    };

    // The form's connection counts only while the form is the area's latest content: Back,
    // which fades it away, abandons the connection and whatever it answers later.
    const showForm = (ssid: string) => {
        state = "form";
        button.hidden = true;
        const shown = fadeOut(area, () => {
            area.replaceChildren(connectForm(ssid, shown, {
                back: () => {
                    state = "idle";
                    button.hidden = false;
                    label("settings.wifi_scan");
                    fadeOut(area, () => area.replaceChildren());
                },
                connected: () => {
                    state = "done";
                    fadeOut(area, () => {
                        area.innerHTML = `<p class="status-active wifi-connected">${translate("settings.wifi_connected")}</p>`;
                        fadeIn(area);
                    });
                    button.hidden = false;
                    label("settings.wifi_scan");
                },
            }));
            fadeIn(area);
            element(area, "wifi-password").focus();
        });
    };

    // After a connection a new scan may start again: someone may want another network.
    button.addEventListener("click", () => {
        if (state === "idle" || state === "done") void scan();
        else if (state === "scanning" || state === "results") toIdle();
    });
}

// A scanned network as a row-shaped button; its SSID reaches the page as text only.
function networkRow(network: WifiNetwork): HTMLButtonElement {
    const row = document.createElement("button");
    row.type = "button";
    row.className = "status-row wifi-network";
    row.dataset["ssid"] = network.ssid;
    const name = document.createElement("span");
    name.className = "wifi-network-info";
    name.innerHTML = signalBars(network.signal);
    const ssid = document.createElement("span");
    ssid.className = "status-value";
    ssid.textContent = network.ssid;
    name.append(ssid);
    const security = document.createElement("span");
    security.className = "status-label";
    security.textContent = network.security;
    row.append(name, security);
    return row;
}

interface FormActions {
    back: () => void;
    connected: () => void;
}

function connectForm(ssid: string, shown: Latest, actions: FormActions): HTMLFormElement {
    const form = document.createElement("form");
    form.className = "wifi-connect-form";
    form.innerHTML = `
        <div class="form-group password-field">
            <label for="wifi-password" id="wifi-connect-ssid" class="wifi-connect-ssid"></label>
            ${passwordInputMarkup("wifi-password", translate("settings.wifi_password"))}
        </div>
        <div class="form-row">
            <button type="button" id="btn-wifi-back" class="btn-secondary flex-1">${translate("setup.back")}</button>
            <button type="submit" id="btn-connect-wifi" class="btn-primary flex-2">${translate("settings.wifi_connect")}</button>
        </div>
        <p id="wifi-connect-error" class="error-text" role="alert" hidden></p>`;
    element(form, "btn-wifi-back").addEventListener("click", actions.back);
    element(form, "wifi-connect-ssid").textContent = ssid;
    bindPasswordToggles(form);
    form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const connect = element<HTMLButtonElement>(form, "btn-connect-wifi");
        const error = element(form, "wifi-connect-error");
        if (connect.disabled) return;
        error.hidden = true;
        connect.disabled = true;
        connect.textContent = translate("settings.wifi_connecting");
        try {
            await setupWifi(ssid, element<HTMLInputElement>(form, "wifi-password").value);
        } catch (failure) {
            if (!shown()) return;
            connect.disabled = false;
            connect.textContent = translate("settings.wifi_connect");
            error.textContent = mapError(failure).message;
            error.hidden = false;
            return;
        }
        if (shown()) actions.connected();
    });
    return form;
}
