// Writes the back end's texts as a C++ header: every key of the page's tables under "tray.",
// "notify." and "report_file.", in French and English, so that the tray, the back end's own
// notifications and the problem report's save dialog say exactly what the page would. The
// build runs it (src/CMakeLists.txt):
//   node export-texts.mjs OUTPUT.hpp
// Each key "tray.quit" becomes `veydra::texts::tray::quit`, a `Text` (src/texts.hpp).
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { importTypeScript } from "./import-typescript.mjs";

const groups = ["tray", "notify", "report_file"];

if (process.argv.length !== 3) {
    console.error("usage: node export-texts.mjs OUTPUT.hpp");
    process.exit(2);
}
const output = path.resolve(process.argv[2]);

// A C++ string literal of the UTF-8 text: quotes, backslashes and control characters escaped.
function literal(text) {
    const escaped = text.replace(/["\\]/g, "\\$&").replace(/[\u0000-\u001f\u007f]/g,
        (c) => `\\${c.charCodeAt(0).toString(8).padStart(3, "0")}`);
    return `"${escaped}"`;
}

function header({ fr, en }) {
    const lines = [
        "// The back end's texts, from the page's tables (ui/src/i18n): written at build time by",
        "// ui/export-texts.mjs, included by texts.hpp.",
        "#pragma once",
    ];
    for (const group of groups) {
        const keys = Object.keys(fr).filter((key) => key.startsWith(`${group}.`));
        lines.push("", `namespace veydra::texts::${group} {`, "");
        for (const key of keys) {
            const name = key.slice(group.length + 1);
            if (!/^[a-z][a-z0-9_]*$/.test(name)) throw new Error(`${key}: not a C++ name`);
            lines.push(`inline constexpr Text ${name}{.fr = ${literal(fr[key])}, ` +
                       `.en = ${literal(en[key])}};`);
        }
        lines.push("", `}  // namespace veydra::texts::${group}`);
    }
    return `${lines.join("\n")}\n`;
}

try {
    const tables = await importTypeScript(
        'export { fr } from "./src/i18n/fr"; export { en } from "./src/i18n/en";');
    const text = header(tables);
    await mkdir(path.dirname(output), { recursive: true });
    await writeFile(output, text);
} catch (error) {
    console.error(`writing the back end's texts failed: ${error.message}`);
    process.exit(1);
}
