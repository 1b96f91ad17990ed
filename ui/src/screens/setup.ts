// The setup wizard of a box that is not set up yet.
import { byId } from "../dom";
import { page } from "../state";

// Enters the wizard at its first step; the caller has made "setup" the current screen.
export function startSetup(): void {
    for (const screen of document.querySelectorAll<HTMLElement>(".screen")) {
        screen.classList.remove("active", "exit-left");
        screen.toggleAttribute("inert", screen.id !== "setup-screen");
    }
    byId("setup-screen").classList.add("active");
    byId("lang-switcher").hidden = false;
    byId("setup-steps").hidden = false;
    goToStep(1);
}

// Shows a step of the wizard, built anew in the current language.
export function goToStep(step: 1 | 2): void {
    page.setupStep = step;
    for (const indicator of byId("setup-steps").querySelectorAll<HTMLElement>(".step")) {
        indicator.classList.toggle("active", indicator.dataset["step"] === String(step));
    }
}
