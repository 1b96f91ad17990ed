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
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { poll } from "../tests/e2e/lib/poll.mjs";
import { clickMenuItem, findTray, menuItems } from "../tests/e2e/lib/tray.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const build = path.resolve(repo, process.argv[2] ?? "build");
const rounds = Number(process.argv[3] ?? 3);
const idleMs = 10000;

// The processes below `root` and `root` itself, with their names.
function tree(root) {
    const children = new Map();
    for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
            const close = stat.lastIndexOf(")");
            const ppid = +stat.slice(close + 2).split(" ")[1];
            const child = { pid: +entry, name: stat.slice(stat.indexOf("(") + 1, close) };
            children.set(ppid, [...(children.get(ppid) ?? []), child]);
        } catch {
            // ended meanwhile
        }
    }
    const found = [{ pid: root, name: "veydra-app" }];
    for (let i = 0; i < found.length; ++i) found.push(...(children.get(found[i].pid) ?? []));
    return found;
}

// PSS in KiB over the tree, and by process name.
function memory(root) {
    const total = { pssKib: 0, byName: {} };
    for (const { pid, name } of tree(root)) {
        try {
            const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
            const pss = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
            total.pssKib += pss;
            total.byName[name] = (total.byName[name] ?? 0) + pss;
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
        app.kill("SIGTERM");
        await poll("the program to end", () => app.exitCode !== null || app.signalCode !== null);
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
