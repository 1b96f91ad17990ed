// The names the page and the back end share, written once: the back end's commands with their
// arguments, the facility operations the page calls, the events the back end sends, the
// codes its refusals carry and the sites the page opens. The
// build writes the back end's copy from this file (ui/export-contract.mjs); the back end's
// command table must hold exactly these commands, and the page's bridge takes no other name.

import { bridgeSiteHost, connectionCheckHost } from "./sites";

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
    get_report: {},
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
    "report.copy",
    "report.save",
] as const;

export const events = [
    "status-updated",
    "box-connected",
    "box-disconnected",
    "tor-bootstrap-complete",
    "navigate-settings",
    "kill-switch-changed",
] as const;

// Why a command or operation failed: every refusal the back end sends carries one of these
// codes, and the page words each of them in the person's language.
export const errors = [
    // The box: no status from it yet; no connection; no answer within the request's time
    // limit; an answer that could not be read or was not what was asked; an answer with a
    // failure status (see Rejection).
    "box_not_connected",
    "box_unreachable",
    "box_timeout",
    "box_reply_invalid",
    "box_refused",
    // This computer: the USB link check could not run; the kill switch's password prompt was
    // dismissed, or the person is not allowed to change the firewall, or the firewall refused;
    // a setting could not be saved; autostart, the browser or the notification service failed;
    // the program's own update could not be checked or installed; the problem report could not
    // be put on the clipboard or written to the file chosen.
    "usb_check_failed",
    "authorization_dismissed",
    "not_authorized",
    "firewall_failed",
    "settings_not_saved",
    "autostart_failed",
    "open_failed",
    "notification_failed",
    "update_check_failed",
    "update_install_failed",
    "clipboard_failed",
    "report_not_saved",
    // The bridge itself: a name it does not know or the page may not call, arguments of the
    // wrong shape, a fault of the program. None of them happens to a page that keeps to this
    // contract.
    "unknown_command",
    "not_permitted",
    "invalid_arguments",
    "internal",
] as const;

export type ErrorCode = (typeof errors)[number];

// A refusal as the page receives it. `text` is the back end's own account, as its log lines
// say it: for a supporter, never shown. A box refusal adds the status the box answered with
// and, when its JSON reply has them as texts, its own `error` code and `message`.
export interface Rejection {
    code: ErrorCode;
    text: string;
    status?: number;
    box_error?: string;
    box_message?: string;
}

// The hosts of the only addresses the page opens in the person's browser (sites.ts), always
// over https: the back end's opener opens nothing else.
export const openableHosts = [bridgeSiteHost, connectionCheckHost] as const;

export type CommandName = keyof typeof commands;
export type OperationName = (typeof operations)[number];
export type EventName = (typeof events)[number];
// The channel the page names for one update's download progress: the back end sends on
// whatever channel updater.download_and_install is given.
export type ProgressChannel = `app-update-progress-${number}`;
