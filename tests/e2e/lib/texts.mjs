// The page's text tables (ui/src/i18n), read from their sources as the build reads them for
// the back end: the tray and the back end's notifications say what these say.

import { importTypeScript } from "../../../ui/import-typescript.mjs";

const tables = await importTypeScript(
    'export { fr } from "./src/i18n/fr"; export { en } from "./src/i18n/en";');

// The text of `key` in `locale` ("fr" or "en").
export function text(locale, key) {
    const found = tables[locale]?.[key];
    if (found === undefined) throw new Error(`no text ${key} in ${locale}`);
    return found;
}

// The tray's menu from top to bottom, its separator as "---".
export const trayMenu = (locale) =>
    ["tray.new_identity", "tray.reboot", "tray.open_dashboard", "---", "tray.settings", "tray.quit"]
        .map((key) => (key === "---" ? key : text(locale, key)));
