// The page's frame: which screen is shown, the transient toasts and the confirmation dialog.
import { afterAnimation, byId } from "./dom";
import { translate } from "./i18n";
import { page, type ScreenName } from "./state";

const screens: readonly ScreenName[] = ["waiting", "setup", "dashboard", "settings"];

// A move to a higher rank slides the old screen out to the left.
const rank: Record<ScreenName, number> = { settings: -1, waiting: 0, setup: 1, dashboard: 2 };

// The question the dialog shows, and how to answer it as cancelled, while it awaits an
// answer. One question at a time: a new one cancels the one still open, and a dialog fading
// out is hidden at the end of its fade only if no new question took it meanwhile.
let shownQuestion: object | null = null;
let cancelOpenQuestion: (() => void) | null = null;

// A question asked on a screen goes with it: the page moving to another screen (the box gone,
// the tray's settings) answers it as cancelled.
export function showScreen(name: ScreenName): void {
    const previous = page.currentScreen;
    if (name !== previous) cancelOpenQuestion?.();
    page.currentScreen = name;
    const forward = rank[name] > rank[previous];
    for (const screen of screens) {
        const element = byId(`${screen}-screen`);
        const active = screen === name;
        element.classList.toggle("active", active);
        element.classList.toggle("exit-left", !active && screen === previous && forward);
        // Screens out of sight are transparent, not gone: keep them from the keyboard and
        // from screen readers too.
        element.toggleAttribute("inert", !active);
    }
    byId("lang-switcher").hidden = name === "dashboard" || name === "settings";
    keepFocusOnScreen(byId(`${name}-screen`));
}

// Focus left in a screen that went out of sight moves to the one now shown.
function keepFocusOnScreen(screen: HTMLElement): void {
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused.closest(".screen[inert]")) {
        screen.focus({ preventScroll: true });
    }
}

function toastContainer(): HTMLElement {
    let container = document.getElementById("toast-container");
    if (!container) {
        container = document.createElement("div");
        container.id = "toast-container";
        container.setAttribute("role", "status");
        document.body.append(container);
    }
    return container;
}

export function showToast(text: string, duration = 3000): void {
    const toast = document.createElement("div");
    toast.className = "toast";
    toast.textContent = text;
    toastContainer().append(toast);
    setTimeout(() => {
        toast.classList.add("toast-leaving");
        afterAnimation(toast, 300, () => toast.remove());
    }, duration);
}

export type Tone = "danger" | "warning" | "accent";

const toneColour: Record<Tone, string> = {
    danger: "var(--red)",
    warning: "var(--orange)",
    accent: "var(--accent)",
};

// Asks the user to confirm an action; resolves true on the confirm button, false on cancel,
// a click beside the card or Escape. While open, the rest of the page is out of reach and Tab
// stays among the dialog's buttons; the focus returns where it was afterwards.
export function confirmAction(
    message: string,
    confirmLabel = "Confirmer",
    icon: string | null = "⚠️",
    tone: Tone = "accent",
): Promise<boolean> {
    cancelOpenQuestion?.();
    const question = {};
    shownQuestion = question;
    const overlay = byId("confirm-modal");
    const iconElement = byId("modal-icon");
    const confirm = byId<HTMLButtonElement>("modal-confirm");
    const cancel = byId<HTMLButtonElement>("modal-cancel");
    const returnFocus = document.activeElement;
    const returnFocusId = returnFocus instanceof HTMLElement ? returnFocus.id : "";

    byId("modal-message").textContent = message;
    iconElement.textContent = icon ?? "";
    iconElement.hidden = !icon;
    confirm.textContent = confirmLabel;
    cancel.textContent = translate("modal.cancel");
    confirm.style.background = toneColour[tone] ?? toneColour.accent;

    overlay.classList.remove("modal-exit");
    overlay.classList.add("modal-enter");
    overlay.style.display = "flex";
    setBackgroundInert(true);
    confirm.focus();

    return new Promise((resolve) => {
        const answer = (value: boolean) => {
            cancelOpenQuestion = null;
            overlay.removeEventListener("click", onOverlayClick);
            document.removeEventListener("keydown", onKey, true);
            confirm.removeEventListener("click", onConfirm);
            cancel.removeEventListener("click", onCancel);
            overlay.classList.remove("modal-enter");
            overlay.classList.add("modal-exit");
            afterAnimation(overlay, 120, () => {
                if (shownQuestion === question) overlay.style.display = "none";
            });
            setBackgroundInert(false);
            restoreFocus(returnFocus, returnFocusId);
            resolve(value);
        };
        cancelOpenQuestion = () => answer(false);
        const onConfirm = () => answer(true);
        const onCancel = () => answer(false);
        const onOverlayClick = (event: MouseEvent) => {
            if (event.target === overlay) answer(false);
        };
        const onKey = (event: KeyboardEvent) => {
            if (event.key === "Escape") {
                event.preventDefault();
                answer(false);
            } else if (event.key === "Tab") {
                event.preventDefault();
                (document.activeElement === confirm ? cancel : confirm).focus();
            }
        };
        confirm.addEventListener("click", onConfirm);
        cancel.addEventListener("click", onCancel);
        overlay.addEventListener("click", onOverlayClick);
        document.addEventListener("keydown", onKey, true);
    });
}

// Back to the element that had the focus, or, when a screen was rebuilt meanwhile, to the one
// that took its place.
export function restoreFocus(element: Element | null, id: string): void {
    const target = element?.isConnected ? element : id ? document.getElementById(id) : null;
    if (target instanceof HTMLElement) target.focus();
}

// While a dialog is open, everything behind it is out of reach of the keyboard, the pointer
// and screen readers.
export function setBackgroundInert(inert: boolean): void {
    for (const id of ["app", "lang-switcher", "app-update-toast"]) {
        byId(id).toggleAttribute("inert", inert);
    }
}
