// Builds the page into the directory given on the command line:
//   index.html, assets/index.js, assets/index.css, assets/icon.png
// The document already links the assets by these fixed names, so it is copied unchanged.
import { copyFile, mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";

const uiDir = path.dirname(fileURLToPath(import.meta.url));
// The page shows the logo 64 px wide: the 128 px drawing covers screens at twice the scale,
// and costs the web process 64 KiB decoded where the 1024 px artwork cost 4 MiB.
const iconPath = path.join(uiDir, "..", "icons", "app-128.png");

if (process.argv.length !== 3) {
    console.error("usage: node build.mjs OUTPUT_DIR");
    process.exit(2);
}
const outDir = path.resolve(process.argv[2]);
const assetsDir = path.join(outDir, "assets");

const common = {
    bundle: true,
    minify: true,
    sourcemap: false,
    legalComments: "none",
    target: "es2022",
    logLevel: "warning",
};

try {
    await mkdir(assetsDir, { recursive: true });
    await Promise.all([
        esbuild.build({
            ...common,
            entryPoints: [path.join(uiDir, "src", "main.ts")],
            format: "esm",
            outfile: path.join(assetsDir, "index.js"),
        }),
        esbuild.build({
            ...common,
            entryPoints: [path.join(uiDir, "style.css")],
            outfile: path.join(assetsDir, "index.css"),
        }),
        copyFile(path.join(uiDir, "index.html"), path.join(outDir, "index.html")),
        copyFile(iconPath, path.join(assetsDir, "icon.png")),
    ]);
} catch (error) {
    // esbuild has already printed its own diagnostics; this names what failed otherwise.
    console.error(`page build failed: ${error.message}`);
    process.exit(1);
}
