// The names the page and the back end share, written once: the back end's commands with their
// arguments, the facility operations the page calls and the events the back end sends. The
// build writes the back end's copy from this file (ui/export-contract.mjs); the back end's
// command table must hold exactly these commands, and the page's bridge takes no other name.

// How the back end checks an argument (src/bridge/arguments.hpp): a string, a boolean, an
// integer from 0 to 255, a string or null (or left out).
export type ArgType = "text" | "flag" | "byte" | "optional_text";

export const commands = {
    check_usb_interface: {},
    get_status: {},
    is_box_connected: {},
    pause_box: {},
    resume_box: {},
    reboot_box: {},
    tor_new_identity: {},
    get_logs: {},
    scan_wifi: {},
    setup_wifi: { ssid: "text", password: "text" },
    setup_bridges: { bridges: "text", skip: "flag" },
    setup_tier: { tier: "byte", account: "optional_text" },
    pi_update_check: {},
    pi_update_apply: {},
    pi_update_status: {},
    set_language: { locale: "text" },
    check_for_updates: {},
    enable_kill_switch: {},
    disable_kill_switch: {},
    is_kill_switch_enabled: {},
    get_kill_switch_state: {},
} as const satisfies Record<string, Record<string, ArgType>>;

export const operations = [
    "events.listen",
    "events.unlisten",
    "opener.open_url",
    "notifications.notify",
    "autostart.is_enabled",
    "autostart.enable",
    "autostart.disable",
    "updater.check",
    "updater.download_and_install",
    "resources.close",
] as const;

export const events = [
    "status-updated",
    "box-connected",
    "box-disconnected",
    "tor-bootstrap-complete",
    "navigate-settings",
    "kill-switch-changed",
] as const;

export type CommandName = keyof typeof commands;
export type OperationName = (typeof operations)[number];
export type EventName = (typeof events)[number];
// The channel the page names for one update's download progress: the back end sends on
// whatever channel updater.download_and_install is given.
export type ProgressChannel = `app-update-progress-${number}`;
