// Imports page modules into a build script: `contents` is a module of re-exports from
// ./src/..., bundled by esbuild with its imports resolved, as the page's bundle has them.
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";

const uiDir = path.dirname(fileURLToPath(import.meta.url));

export async function importTypeScript(contents) {
    const built = await esbuild.build({
        stdin: { contents, resolveDir: uiDir, loader: "ts" },
        bundle: true,
        format: "esm",
        write: false,
        logLevel: "warning",
    });
    const code = Buffer.from(built.outputFiles[0].text).toString("base64");
    return import(`data:text/javascript;base64,${code}`);
}
