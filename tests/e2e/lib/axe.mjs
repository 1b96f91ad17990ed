// Accessibility checks with axe-core, run inside the real page. The page's content policy
// forbids eval, so the library's text is itself the body of a script WebDriver runs.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const axeSource = readFileSync(
    path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "ui",
              "node_modules", "axe-core", "axe.min.js"),
    "utf8");

// The serious and critical violations axe finds in the page as it is now, each as
// "rule: target, target (help)".
export async function seriousViolations(session) {
    if (!(await session.execute("return !!window.axe;"))) {
        await session.execute(`${axeSource}\nreturn true;`);
    }
    const result = await session.executeAsync(
        `const done = arguments[0];
         window.axe.run(document, { resultTypes: ["violations"] })
             .then((r) => done({ violations: r.violations.map((v) => ({
                       id: v.id, impact: v.impact, help: v.help,
                       targets: v.nodes.map((n) => n.target.join(" ")) })) }),
                   (error) => done({ error: String(error) }));`);
    if (result.error) throw new Error(`axe-core failed: ${result.error}`);
    return result.violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.targets.join(", ")} (${v.help})`);
}
