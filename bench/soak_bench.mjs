#!/usr/bin/env node
// Whether the program stays flat over weeks: the program as a person runs it, its window on
// the dashboard of the simulated box, goes through DROPS stream drops and reconnects, then
// MINUTES of statuses at 10 a second. Throughout, the UI process's resident memory and open
// descriptors, and the web process's PSS.
//
//   bench/soak_bench.mjs [BUILD-DIR] [DROPS] [MINUTES]    as root; defaults: build, 10000, 60
//
// The program runs beside a fresh simulated box (scripts/with-box) on a private Xvfb screen
// (scripts/with-display), with empty XDG directories. The method is in bench/README.md. The
// script runs itself inside the namespace:  --inside BUILD-DIR DROPS MINUTES

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { processTree, webKitProcessesBesides } from "../tests/e2e/lib/processes.mjs";

const script = fileURLToPath(import.meta.url);
const repo = path.resolve(path.dirname(script), "..");
const statusIntervalMs = 100;
const dropsPerSample = 250;
const sampleEveryMs = 60000;

function fail(message) {
    console.error(`soak_bench: ${message}`);
    process.exit(1);
}

// Inside the namespace: the program, the box's faults, the samples.

// The program's web process: the one of that name among the processes it started.
const webProcess = (appPid) => processTree(appPid)
    .find(({ name }) => name?.startsWith("WebKitWebProces"))?.pid ?? null;

const kib = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(text)[1]);

const otherWebKitProcesses = (app) =>
    webKitProcessesBesides(new Set(processTree(app).map(({ pid }) => pid)));

// One reading, also written to standard error as it is taken: a soak is long.
function sample(app, web, label) {
    const rollup = readFileSync(`/proc/${web}/smaps_rollup`, "utf8");
    const reading = {
        label,
        uiRssKib: kib(readFileSync(`/proc/${app}/status`, "utf8"), "VmRSS"),
        uiFds: readdirSync(`/proc/${app}/fd`).length,
        webPssKib: kib(rollup, "Pss"),
        webAnonKib: kib(rollup, "Anonymous"),
        otherWebKitProcesses: otherWebKitProcesses(app),
    };
    console.error(`soak_bench: ${JSON.stringify(reading)}`);
    return reading;
}

async function inside(build, drops, minutes) {
    const { control } = await import(path.join(repo, "tests/e2e/lib/box.mjs"));
    const { poll } = await import(path.join(repo, "tests/e2e/lib/poll.mjs"));
    const streams = async () => (await control("/control")).streams;
    const connected = () => poll("the program's stream", async () => (await streams()) === 1,
                                 { timeout: 60000, interval: 5 });

    const app = spawn(path.join(build, "src/veydra-app"), [], { stdio: "ignore" });
    try {
        await connected();
        const web = await poll("the web process", () => webProcess(app.pid), { timeout: 20000 });
        await sleep(10000);  // the page has routed to the dashboard and settled
        const samples = [sample(app.pid, web, "start")];
        const started = Date.now();
        for (let drop = 1; drop <= drops; ++drop) {
            await control("/control/stream/drop", {});
            // The program waits a second before it reconnects; a link that comes back ends the
            // wait, as a cable plugged back in does. Without it the drops would take hours.
            execFileSync("ip", ["link", "set", "host0", "down"]);
            execFileSync("ip", ["link", "set", "host0", "up"]);
            await connected();
            if (drop % dropsPerSample === 0) samples.push(sample(app.pid, web, `${drop} drops`));
        }
        const dropSeconds = (Date.now() - started) / 1000;
        for (let minute = 1; minute <= minutes; ++minute) {
            await sleep(sampleEveryMs);
            samples.push(sample(app.pid, web, `${minute} min`));
        }
        if ((await streams()) !== 1) fail("the program lost its stream during the statuses");
        process.stdout.write(`RESULT ${JSON.stringify({ drops, minutes, dropSeconds, samples })}\n`);
    } finally {
        app.kill("SIGTERM");
    }
}

// Outside: the run and its report.

function run(build, drops, minutes) {
    const home = mkdtempSync(path.join(os.tmpdir(), "soak-bench-home-"));
    const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: `${home}/config`,
                  XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache` };
    try {
        const output = execFileSync(path.join(repo, "scripts/with-display"), [
            "--", path.join(repo, "scripts/with-box"),
            "--sim-path", path.join(build, "tools/box-sim/veydra-box-sim"),
            "--sim", "--state", "ready", "--interval-ms", String(statusIntervalMs),
            "--", process.execPath, script, "--inside", build, String(drops), String(minutes),
        ], { env, stdio: ["ignore", "pipe", "inherit"], maxBuffer: 64 << 20 }).toString();
        const line = output.split("\n").find((l) => l.startsWith("RESULT "));
        if (!line) fail("no result from the run");
        return JSON.parse(line.slice("RESULT ".length));
    } finally {
        rmSync(home, { recursive: true, force: true });
    }
}

const measures = [
    ["UI RSS (MiB)", "uiRssKib", (v) => (v / 1024).toFixed(1)],
    ["UI descriptors", "uiFds", String],
    ["web PSS (MiB)", "webPssKib", (v) => (v / 1024).toFixed(1)],
    ["web anonymous (MiB)", "webAnonKib", (v) => (v / 1024).toFixed(1)],
];

// The table, and each measure's largest departure from the reading after warm-up (the first
// sample after the start). The web process's PSS is judged on the readings taken while no
// other WebKit process ran.
function report(result) {
    const { samples } = result;
    console.log(`${result.drops} drops and reconnects in ${result.dropSeconds.toFixed(0)} s, ` +
                `then ${result.minutes} min of statuses at ${1000 / statusIntervalMs}/s`);
    console.log(`\n| after | ${measures.map(([name]) => name).join(" | ")} | other WebKit processes |`);
    console.log(`|---|${measures.map(() => "---|").join("")}---|`);
    for (const s of samples) {
        const row = measures.map(([, key, show]) => show(s[key])).join(" | ");
        console.log(`| ${s.label} | ${row} | ${s.otherWebKitProcesses} |`);
    }
    const percent = (value) => `${value >= 0 ? "+" : ""}${(value * 100).toFixed(1)} %`;
    console.log("\nafter warm-up (from the first reading after the start):");
    for (const [name, key] of measures) {
        const judged = samples.slice(1)
            .filter((s) => key !== "webPssKib" || s.otherWebKitProcesses === 0);
        if (judged.length === 0) {
            console.log(`  ${name}: no reading to judge`);
            continue;
        }
        const [reference, last] = [judged[0], judged.at(-1)];
        const change = (s) => s[key] / reference[key] - 1;
        const spread = Math.max(...judged.map((s) => Math.abs(change(s))));
        console.log(`  ${name}: at most ${(spread * 100).toFixed(1)} % from "${reference.label}", ` +
                    `${percent(change(last))} at "${last.label}" (${judged.length} readings)`);
    }
}

const args = process.argv.slice(2);
if (args[0] === "--inside") {
    await inside(path.resolve(args[1]), Number(args[2]), Number(args[3]));
} else {
    if (process.getuid() !== 0) fail("run as root (network namespaces)");
    const build = path.resolve(args[0] ?? "build");
    for (const file of ["src/veydra-app", "tools/box-sim/veydra-box-sim"]) {
        if (!existsSync(path.join(build, file))) fail(`no ${file} in ${build} (build it first)`);
    }
    report(run(build, Number(args[1] ?? 10000), Number(args[2] ?? 60)));
}
