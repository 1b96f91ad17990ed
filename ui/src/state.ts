// What the page holds for its whole life; everything else comes from back-end events and
// command replies.
import type { BoxStatus } from "./types";

export type ScreenName = "waiting" | "setup" | "dashboard" | "settings";

export const page: {
    currentScreen: ScreenName;
    // The last status received; kept when the box goes away.
    lastStatus: BoxStatus | null;
    // The wizard's current step.
    setupStep: 1 | 2;
    // Shows the settings screen, built anew: the dashboard's button, the tray, the update toast.
    openSettings: () => void;
    // Ends the wizard on the dashboard.
    completeSetup: () => void;
} = {
    currentScreen: "waiting",
    lastStatus: null,
    setupStep: 1,
    openSettings: () => undefined,
    completeSetup: () => undefined,
};
