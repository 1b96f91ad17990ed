// Failures as the person reads them, in the current language, by their code alone (the
// back end's account of a failure is for the console), and the red banner that shows them.
import type { ErrorCode, Rejection } from "./contract";
import { translate, type TextKey } from "./i18n";
import type { PageCode, PageFailure } from "./page-failure";

// The box's own codes the page words, when a box refusal names one.
export const ERROR_KEYS = {
    wifi_connection_failed: "setup.error.wifi_connection_failed",
    wifi_timeout: "setup.error.wifi_timeout",
    bridges_invalid: "setup.error.bridges_invalid",
    already_configured: "setup.error.already_configured",
} as const satisfies Record<string, TextKey>;

// A failure the page words: a call's refusal, or one of its own findings.
export type Failure = Rejection | PageFailure;

export interface MappedError {
    code: string;
    message: string;
    i18nKey: TextKey;
}

const genericKey: TextKey = "setup.error.generic";

// Each code's text. A code added to the contract fails to compile until it is worded here; the
// bridge's own faults, which a page keeping to the contract never meets, share one text.
const CODE_KEYS: Record<ErrorCode | PageCode, TextKey> = {
    box_not_connected: "error.box_not_connected",
    box_unreachable: "error.box_unreachable",
    box_timeout: "error.box_timeout",
    box_reply_invalid: "error.box_reply_invalid",
    box_refused: "error.box_refused",
    usb_check_failed: "usb.no_diag",
    authorization_dismissed: "killswitch.error_dismissed",
    not_authorized: "killswitch.error_not_authorized",
    firewall_failed: "killswitch.error_drop_rule",
    settings_not_saved: "error.settings_not_saved",
    autostart_failed: "error.autostart_failed",
    open_failed: "error.open_failed",
    notification_failed: "error.notification_failed",
    update_check_failed: "settings.update_error",
    update_install_failed: "error.update_install_failed",
    clipboard_failed: "error.clipboard_failed",
    report_not_saved: "error.report_not_saved",
    unknown_command: genericKey,
    not_permitted: genericKey,
    invalid_arguments: genericKey,
    internal: genericKey,
    wifi_connection_failed: "setup.error.wifi_connection_failed",
    bridges_invalid: "setup.error.bridges_invalid",
};

// The bridge rejects with a Rejection only, the page's own code with a PageFailure: anything
// else caught is a fault of the page.
function isFailure(error: unknown): error is Failure {
    const code = (error as { code?: unknown } | null | undefined)?.code;
    return typeof error === "object" && typeof code === "string" && Object.hasOwn(CODE_KEYS, code);
}

const worded = (code: string, i18nKey: TextKey): MappedError =>
    ({ code, message: translate(i18nKey), i18nKey });

// A box refusal: in the page's words when the box named a code the page knows; else that the
// box refused, followed by what the box said, if anything, as its own words. Its status and
// its HTTP account say nothing to the person.
function boxRefusal({ box_error, box_message }: Rejection): MappedError {
    if (box_error !== undefined && Object.hasOwn(ERROR_KEYS, box_error)) {
        return worded(box_error, ERROR_KEYS[box_error as keyof typeof ERROR_KEYS]);
    }
    if (!box_message) return worded("box_refused", CODE_KEYS.box_refused);
    const i18nKey: TextKey = "error.box_refused_said";
    return { code: "box_refused", message: translate(i18nKey, { message: box_message }), i18nKey };
}

// A failure as a code and a message in the current language; `code` is the box's own code
// when the page words the refusal by it.
export function mapError(error: unknown): MappedError {
    if (!isFailure(error)) return worded("internal", genericKey);
    if (error.code === "box_refused") return boxRefusal(error);
    return worded(error.code, CODE_KEYS[error.code]);
}

function bannerButton(action: "retry" | "back", label: string, run: () => void): HTMLButtonElement {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "btn-retry";
    button.dataset["action"] = action;
    button.textContent = label;
    button.addEventListener("click", run);
    return button;
}

// Replaces the container's content with the error, and Retry and Back buttons for the
// actions given.
export function showErrorBanner(
    container: HTMLElement,
    error: MappedError,
    retry: (() => void) | null = null,
    back: (() => void) | null = null,
): void {
    const banner = document.createElement("div");
    banner.className = "error-banner";
    banner.setAttribute("role", "alert");
    const message = document.createElement("span");
    message.className = "error-message";
    message.textContent = error.message;
    const actions = document.createElement("div");
    actions.className = "error-actions";
    if (retry) actions.append(bannerButton("retry", translate("setup.retry"), retry));
    if (back) actions.append(bannerButton("back", translate("setup.back"), back));
    banner.append(message, actions);
    container.replaceChildren(banner);
}
