// The records the page receives from the back end, as the back end writes them.

// The box's status, from "status-updated" and `get_status`: all thirteen members, always.
export interface BoxStatus {
    tor_bootstrap: number;
    wifi_connected: boolean;
    wifi_ssid: string;
    bridges_count: number;
    noise_active: boolean;
    jitter_active: boolean;
    led_color: string;
    uptime_seconds: number;
    setup_done: boolean;
    paused: boolean;
    local_ip: string;
    pi_update_available: boolean;
    pi_update_version: string | null;
}

// One network of a WiFi scan; `signal` runs from 0 to 100.
export interface WifiNetwork {
    ssid: string;
    signal: number;
    security: string;
}

export type Platform = "windows" | "macos" | "linux";

// The USB link check's answer. The page builds one itself when the check fails.
export interface UsbCheckResult {
    platform: string;
    interface_found: boolean;
    interface_name?: string | null;
    ip_address?: string | null;
    error?: string | null;
}

// The box's answer to an update check, relayed as the box sent it.
export interface BoxUpdateCheck {
    available?: boolean;
    version?: string;
    changelog?: string | null;
}

// An application update offered by the self-update facility; `rid` names it in the calls
// that download and install it.
export interface AppUpdate {
    version: string;
    date: string | null;
    body: string | null;
    current_version: string;
    rid: number;
}

// The progress of an application update's download.
export type DownloadEvent =
    | { event: "Started"; data: { contentLength: number | null } }
    | { event: "Progress"; data: { chunkLength: number } }
    | { event: "Finished" };

// The kill switch as the firewall holds it: `enabled` when its rules are in force,
// `ipv6_covered` when they hold IPv6 too, `removed` when another program took them away while
// the switch was on and they are not back yet.
export interface KillSwitchState {
    enabled: boolean;
    ipv6_covered: boolean;
    removed: boolean;
}
