// A password input with a button that shows or masks what was typed, used by the wizard and
// the settings screen alike.
import { escapeHtml } from "./dom";
import { translate } from "./i18n";

const eyeOpen = `<svg class="eye-open" width="18" height="18" viewBox="0 0 24 24" fill="none"
    stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
    <path d="M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z"/><circle cx="12" cy="12" r="3"/></svg>`;
const eyeClosed = `<svg class="eye-closed" width="18" height="18" viewBox="0 0 24 24" fill="none"
    stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
    <path d="M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z"/><circle cx="12" cy="12" r="3"/>
    <path d="M3 3l18 18"/></svg>`;

// The input and its button. The input is a real password field, so that screen readers do
// not read the password aloud either; it is never remembered or completed by the web view.
export function passwordInputMarkup(id: string, placeholder: string): string {
    return `<div class="password-wrapper">
        <input type="password" id="${id}" autocomplete="off" autocapitalize="off"
               spellcheck="false" placeholder="${escapeHtml(placeholder)}">
        <button type="button" class="password-toggle" aria-pressed="false"
                aria-label="${escapeHtml(translate("a11y.show_password"))}">${eyeOpen}${eyeClosed}</button>
    </div>`;
}

// Wires the visibility buttons below `root`. The switch happens behind a short blur, so
// the characters do not jump into view.
export function bindPasswordToggles(root: ParentNode): void {
    for (const toggle of root.querySelectorAll<HTMLButtonElement>(".password-toggle")) {
        const input = toggle.parentElement?.querySelector("input");
        if (input) toggle.addEventListener("click", () => flip(toggle, input));
    }
}

// The button says at once what was asked; the input follows behind the blur, as the button
// says when the blur ends, so that quick presses end as the last one asked.
function flip(toggle: HTMLButtonElement, input: HTMLInputElement): void {
    const reveal = toggle.getAttribute("aria-pressed") !== "true";
    input.classList.add("password-reveal");
    toggle.classList.toggle("visible", reveal);
    toggle.setAttribute("aria-pressed", String(reveal));
    setTimeout(() => {
        input.type = toggle.getAttribute("aria-pressed") === "true" ? "text" : "password";
        requestAnimationFrame(() =>
            requestAnimationFrame(() => input.classList.remove("password-reveal")));
    }, 200);
}
