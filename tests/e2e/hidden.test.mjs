// Started at login under a tray, the program runs without a window or a web view: WebKit is
// not even loaded, and no WebKit process exists until the tray's "Ouvrir le Dashboard" makes
// the window, which then shows the box's current state. The tray follows the box meanwhile.
// The tray host comes 3 s after the program, as the desktop's panel often does at login: the
// program waits for it and shows nothing. Started as a person starts it (no WebDriver, which
// needs a web view from the start): the window is read from the screen.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { boxPost, restoreBox } from "./lib/box.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { poll } from "./lib/poll.mjs";
import { processTree } from "./lib/processes.mjs";
import {
    clickMenuItem, findTray, menuItems, registeredWithHost, trayProperty,
} from "./lib/tray.mjs";
import { appPath, artifactsDir, isRunning, waitForExit } from "./lib/webdriver.mjs";

const run = promisify(execFile);

// How long the program waits for a tray host.
const hostWait = 10000;

let services;
let program;
let started;
let tray;
before(async () => {
    await restoreBox();
    program = spawn(appPath, ["--minimized"], { stdio: ["ignore", "ignore", "inherit"] });
    started = Date.now();
    await sleep(3000);
    services = await startDesktopServices("--tray-host");
    tray = await poll("the tray item", () => findTray(program.pid));
});
after(async () => {
    if (program && isRunning(program.pid)) {
        program.kill("SIGTERM");
        await waitForExit(program.pid);
    }
    await stopDesktopServices(services);
    await restoreBox();
});

const webkitProcesses = () => processTree(program.pid).slice(1)
    .filter(({ name }) => name.startsWith("WebKit"));
// The WebKit libraries the program itself has mapped.
const webkitLibraries = () => [...new Set(readFileSync(`/proc/${program.pid}/maps`, "utf8")
    .split("\n").map((line) => line.split(/\s+/)[5] ?? "")
    .filter((file) => /lib(webkit2gtk|javascriptcoregtk)/.test(file)))];
const title = () => trayProperty(tray, "Title");

// The share of the screen in the page's accent colour: the dashboard's "Changer d'identité"
// button, which no other screen has, is a large block of it.
async function accentShare(file) {
    await run("import", ["-window", "root", file]);
    const { stdout } = await run("convert", [file, "-fill", "white", "-opaque", "#00e87b",
                                             "-fill", "black", "+opaque", "white",
                                             "-format", "%[fx:mean]", "info:"]);
    return Number(stdout);
}

// The colours on the whole screen: one while no window shows.
async function screenColours(file) {
    await run("import", ["-window", "root", file]);
    const { stdout } = await run("convert", [file, "-format", "%k", "info:"]);
    return Number(stdout);
}

describe("started hidden under a tray that comes after it", () => {
    it("makes no window, its item in the tray host", async () => {
        await poll("the item registered with the tray host", () => registeredWithHost(tray));
        // Nothing tells that the wait is over but its length, and a margin.
        await sleep(started + hostWait + 3000 - Date.now());
        assert.deepEqual(webkitProcesses(), []);
        assert.equal(await screenColours(path.join(artifactsDir, "hidden-after-wait.png")), 1);
    });

    it("has no web view, while the tray follows the box", async () => {
        await poll("the tray protected", async () => (await title()) === "Veydra - Protégé",
                   { timeout: 20000 });
        await boxPost("/api/pause");
        await poll("the tray paused", async () => (await title()) === "Veydra - En pause");
        await boxPost("/api/resume");
        assert.deepEqual(webkitProcesses(), []);
        assert.deepEqual(webkitLibraries(), []);
    });

    it("makes the window when the tray shows it, with the box's state", async () => {
        const before = await accentShare(path.join(artifactsDir, "hidden-before-show.png"));
        const entry = (await menuItems(tray)).find((item) => item.label === "Ouvrir le Dashboard");
        await clickMenuItem(tray, entry.id);
        await poll("WebKit's processes", () => webkitProcesses().length > 0);
        assert.notDeepEqual(webkitLibraries(), [], "WebKit is loaded with the window");
        const shot = path.join(artifactsDir, "hidden-shown-from-tray.png");
        await poll("the dashboard on screen", async () => (await accentShare(shot)) > 0.01,
                   { timeout: 10000, interval: 250 });
        assert.equal(before, 0, "nothing was on screen before");
    });
});
