#!/usr/bin/env node
// What the program costs while it waits in the tray: PSS over the program and everything it
// started, 10 s after a start with "--minimized" under a tray host (no window, no web view),
// then 10 s after the tray's "Ouvrir le Dashboard" made the window. The box is the simulated
// one, so the program is connected and following its stream throughout.
//
//   scripts/with-display -- scripts/with-box -- node bench/tray_bench.mjs [BUILD-DIR] [ROUNDS]
//
// as root (bench/README.md); BUILD-DIR defaults to build, ROUNDS to 3.

import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { poll } from "../tests/e2e/lib/poll.mjs";
import { processTree } from "../tests/e2e/lib/processes.mjs";
import { clickMenuItem, findTray, menuItems } from "../tests/e2e/lib/tray.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = path.resolve(repo, process.argv[2] ?? "build");
const rounds = Number(process.argv[3] ?? 3);
const idleMs = 10000;

// PSS in KiB over the tree, and by process name.
function memory(root) {
    const total = { pssKib: 0, byName: {} };
    for (const { pid, name } of processTree(root)) {
        try {
            const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
            const pss = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
            total.pssKib += pss;
            const label = name ?? "veydra-app";
            total.byName[label] = (total.byName[label] ?? 0) + pss;
        } catch {
            // ended between the listing and the read
        }
    }
    return total;
}

async function round() {
    const app = spawn(path.join(build, "src/veydra-app"), ["--minimized"],
                      { stdio: ["ignore", "ignore", "ignore"] });
    try {
        const tray = await poll("the tray item", () => findTray(app.pid), { timeout: 20000 });
        await sleep(idleMs);
        const hidden = memory(app.pid);
        const entry = (await menuItems(tray)).find((item) => item.label === "Ouvrir le Dashboard");
        await clickMenuItem(tray, entry.id);
        await sleep(idleMs);
        return { hidden, shown: memory(app.pid) };
    } finally {
        // Every process of this round ends before the next starts: one left behind would
        // share its libraries' pages with the next round's and halve their PSS there.
        const started = processTree(app.pid).map(({ pid }) => pid);
        app.kill("SIGTERM");
        await poll("the round's processes to end",
                   () => started.every((pid) => !existsSync(`/proc/${pid}`)));
    }
}

const services = spawn(path.join(build, "tests/e2e/veydra-desktop-services"), ["--tray-host"],
                       { stdio: ["ignore", "pipe", "inherit"] });
await new Promise((resolve) => services.stdout.once("data", resolve));
const mib = (kib) => (kib / 1024).toFixed(1);
try {
    console.log("round  hidden MiB  shown MiB  hidden/shown");
    const results = [];
    for (let i = 1; i <= rounds; ++i) {
        const { hidden, shown } = await round();
        results.push({ hidden, shown });
        console.log(`${String(i).padStart(5)}  ${mib(hidden.pssKib).padStart(10)}  ` +
                    `${mib(shown.pssKib).padStart(9)}  ${(hidden.pssKib / shown.pssKib).toFixed(3)}`);
    }
    const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
    const hidden = median(results.map((r) => r.hidden.pssKib));
    const shown = median(results.map((r) => r.shown.pssKib));
    console.log(`median: hidden ${mib(hidden)} MiB, shown ${mib(shown)} MiB, ` +
                `ratio ${(hidden / shown).toFixed(3)} (target at most 0.15)`);
    const last = results.at(-1).shown.byName;
    console.log("shown, by process: " + Object.entries(last)
        .map(([name, kib]) => `${name} ${mib(kib)} MiB`).join(", "));
} finally {
    services.kill("SIGTERM");
}
