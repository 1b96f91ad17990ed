// What the program keeps in the tests' home between its starts (run as root with the home and
// XDG directories of tests/e2e/run): the language chosen for the back end, the kill switch's
// lock, the login's autostart entry, and the page's own storage (its remembered language).

import { rmSync } from "node:fs";
import path from "node:path";

const configDir = path.join(process.env.XDG_CONFIG_HOME, "veydra");
export const settingsFile = path.join(configDir, "settings.json");
export const lockFile = path.join(configDir, "kill-switch.lock");
export const autostartEntry = path.join(process.env.HOME, ".config", "autostart", "Veydra.desktop");
const pageData = path.join(process.env.XDG_DATA_HOME, "com.veydra.desktop");

// The program as on its first start: in French, no kill switch held, not started at login.
// Only while no program of the tests runs.
export function forgetProgramFiles() {
    for (const file of [settingsFile, lockFile, autostartEntry, pageData]) {
        rmSync(file, { recursive: true, force: true });
    }
}
