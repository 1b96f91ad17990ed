// Command failures as messages for the user, and the red banner that shows them.
import { translate, type TextKey } from "./i18n";

export const ERROR_KEYS = {
    wifi_connection_failed: "setup.error.wifi_connection_failed",
    wifi_timeout: "setup.error.wifi_timeout",
    bridges_invalid: "setup.error.bridges_invalid",
    already_configured: "setup.error.already_configured",
} as const satisfies Record<string, TextKey>;

export interface MappedError {
    code: string;
    message: string;
    i18nKey: TextKey;
}

const genericKey: TextKey = "setup.error.generic";

function keyOf(code: string): TextKey {
    return Object.hasOwn(ERROR_KEYS, code) ? ERROR_KEYS[code as keyof typeof ERROR_KEYS] : genericKey;
}

function nonEmptyText(value: unknown): string | null {
    return typeof value === "string" && value !== "" ? value : null;
}

// The value a failure stands for: a text holding JSON is read as that JSON; undefined when
// nothing can be read from it.
function failureValue(error: unknown): unknown {
    if (typeof error !== "string") return error;
    try {
        return JSON.parse(error) as unknown;
    } catch {
        return undefined;
    }
}

// A failure (a known code, an object or a JSON text with `error` and `message`, or anything
// else) as a code and a message in the current language.
export function mapError(error: unknown): MappedError {
    if (typeof error === "string" && Object.hasOwn(ERROR_KEYS, error)) {
        const i18nKey = keyOf(error);
        return { code: error, message: translate(i18nKey), i18nKey };
    }
    const value = failureValue(error);
    if (typeof value !== "object" || value === null) {
        return { code: "unknown", message: translate(genericKey), i18nKey: genericKey };
    }
    const fields = value as { error?: unknown; message?: unknown };
    const code = nonEmptyText(fields.error) ?? "unknown";
    const i18nKey = keyOf(code);
    return { code, message: nonEmptyText(fields.message) ?? translate(i18nKey), i18nKey };
}

// Back-end failures the page words itself, in the user's language.
const FAILURE_KEYS: Readonly<Record<string, TextKey>> = {
    "Authorization to change the firewall was dismissed": "killswitch.error_dismissed",
    "Not authorized to change the firewall": "killswitch.error_not_authorized",
    "Failed to add DROP rule": "killswitch.error_drop_rule",
};

// A failed action as a toast says it: in the page's words when it knows the failure, else the
// back end's own text, else the generic one.
export function failureText(error: unknown): string {
    if (typeof error !== "string" || !error) return translate("dashboard.error");
    return Object.hasOwn(FAILURE_KEYS, error) ? translate(FAILURE_KEYS[error]!) : error;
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
