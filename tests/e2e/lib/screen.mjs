// What the page shows, read through WebDriver: the active screen, texts, visibility, the
// confirmation dialog, and axe-core's verdict.

import assert from "node:assert/strict";

import { seriousViolations } from "./axe.mjs";
import { poll } from "./poll.mjs";
import { pageUrl } from "./webdriver.mjs";

export const activeScreen = (session) => session.execute(
    `return document.querySelector(".screen.active")?.id.replace(/-screen$/, "") ?? null;`);

export const textOf = (session, selector) => session.execute(
    "return document.querySelector(arguments[0])?.textContent.trim() ?? null;", selector);

export const isShown = (session, selector) => session.execute(
    `const element = document.querySelector(arguments[0]);
     return !!element && element.getClientRects().length > 0 &&
            getComputedStyle(element).visibility !== "hidden";`, selector);

// The screen is shown and has finished sliding in, so that a click lands where it aims.
export const waitForScreen = (session, name, timeout = 15000) =>
    poll(`the ${name} screen`, () => session.execute(
        `const screen = document.querySelector(".screen.active");
         const style = screen && getComputedStyle(screen);
         return screen?.id === arguments[0] + "-screen" && style.opacity === "1" &&
                (style.transform === "none" || style.transform === "matrix(1, 0, 0, 1, 0, 0)");`,
        name), { timeout });

export const waitForText = (session, selector, expected, timeout = 10000) =>
    poll(`"${expected}" in ${selector}`,
         async () => (await textOf(session, selector)) === expected, { timeout });

// Whatever the page's fades leave in their wake: the element is there, shown and opaque.
export const waitForShown = (session, selector, timeout = 10000) =>
    poll(`${selector} to be shown`, () => session.execute(
        `const element = document.querySelector(arguments[0]);
         if (!element || element.getClientRects().length === 0) return false;
         for (let e = element; e; e = e.parentElement) {
             if (getComputedStyle(e).opacity !== "1") return false;
         }
         return true;`, selector), { timeout });

// The modal has played its fade-in (a screenshot mid-fade shows it half drawn).
export const waitForModal = (session) => poll("the confirmation dialog", () => session.execute(
    `const overlay = document.getElementById("confirm-modal");
     return overlay.style.display === "flex" && getComputedStyle(overlay).opacity === "1";`));

export const waitForModalClosed = (session) =>
    poll("the dialog to close", async () => !(await isShown(session, "#confirm-modal")));

// The settings, opened from the dashboard as a person opens them.
export async function openSettings(session) {
    await waitForScreen(session, "dashboard");
    await session.click("#btn-settings");
    await waitForScreen(session, "settings");
}

// The page loaded anew, as at the program's start: no toast, dialog or screen left over from
// what was done before.
export async function reloadPage(session) {
    await session.navigate(pageUrl);
    await session.waitForPage();
}

export async function expectAccessible(session, what) {
    assert.deepEqual(await seriousViolations(session), [], `axe-core on ${what}`);
}

export const setStoredLanguage = (session, locale) =>
    session.execute("localStorage.setItem('veydra-locale', arguments[0]);", locale);
