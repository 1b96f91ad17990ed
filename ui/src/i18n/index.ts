// The page's texts in French (the default) and English: lookup, the document's static texts,
// and the language the user chose, remembered in the web view's local storage and told to the
// back end, which speaks it where the page is not (the tray, its own notifications).
import { setLanguage } from "../backend";
import { en } from "./en";
import { fr, type TextKey } from "./fr";

export type { TextKey };
export type Placeholders = Readonly<Record<string, string>>;

const tables = new Map<string, Readonly<Record<TextKey, string>>>([
    ["fr", fr],
    ["en", en],
]);
const storageKey = "veydra-locale";
let currentLocale = "fr";

// The language last chosen with a flag, "fr" when none was.
export function getStoredLocale(): string {
    return storedLocale() ?? "fr";
}

// The storage may be unavailable (a page opened outside the program): the choice then lasts
// until the page is closed.
function storedLocale(): string | null {
    try {
        return localStorage.getItem(storageKey);
    } catch {
        return null;
    }
}

// The current table's text for any key, the key itself when it has none.
function lookup(key: string): string {
    const text = tables.get(currentLocale)?.[key as TextKey];
    return text ? text : key;
}

// The text of `key` in the current language, its placeholders ("{name}") filled in parameter
// order; values are inserted unchanged, and placeholders without a value stay as they are.
export function translate(key: TextKey, placeholders: Placeholders = {}): string {
    let text = lookup(key);
    for (const [name, value] of Object.entries(placeholders)) {
        text = text.replaceAll(`{${name}}`, () => value);
    }
    return text;
}

// Whether a count takes the singular in the current language: French says "0 active" and
// "1 active", English "1 active" only. A language the page has no rules for takes the plural.
export function isSingular(count: number): boolean {
    try {
        return new Intl.PluralRules(currentLocale).select(count) === "one";
    } catch {
        return false;
    }
}

// Rewrites, as plain text, every element that names its text with `data-i18n`, and the
// accessible name of every element that names it with `data-i18n-label`.
export function applyTranslations(root: ParentNode = document): void {
    for (const element of root.querySelectorAll<HTMLElement>("[data-i18n]")) {
        const text = lookup(element.dataset["i18n"] ?? "");
        if (element.textContent !== text) element.textContent = text;
    }
    for (const element of root.querySelectorAll<HTMLElement>("[data-i18n-label]")) {
        element.setAttribute("aria-label", lookup(element.dataset["i18nLabel"] ?? ""));
    }
}

// Any code is taken and remembered; one without a table shows every text's key.
export function setLocale(code: string): void {
    currentLocale = code;
    try {
        localStorage.setItem(storageKey, code);
    } catch {
        // not remembered, see storedLocale
    }
    declareLanguage();
    applyTranslations();
    tellBackEnd();
}

export function getLocale(): string {
    return currentLocale;
}

export function initLocale(): void {
    const stored = storedLocale();
    if (stored !== null) currentLocale = stored;
    declareLanguage();
    applyTranslations();
    tellBackEnd();
}

// Marks the floating switcher's button of the remembered language.
export function markActiveLocale(): void {
    const active = getStoredLocale();
    for (const button of document.querySelectorAll<HTMLElement>("#lang-switcher .lang-btn")) {
        const on = button.dataset["locale"] === active;
        button.classList.toggle("lang-btn-active", on);
        button.setAttribute("aria-pressed", String(on));
    }
}

// The back end keeps the language across starts, as the page does; a code without a table is
// none of its languages, and is kept from it.
function tellBackEnd(): void {
    if (!tables.has(currentLocale)) return;
    setLanguage(currentLocale).catch((error: unknown) =>
        console.error("Telling the back end the language failed:", error));
}

// Screen readers pick their voice from the document's language: keep it that of the texts.
function declareLanguage(): void {
    if (tables.has(currentLocale)) document.documentElement.lang = currentLocale;
}
