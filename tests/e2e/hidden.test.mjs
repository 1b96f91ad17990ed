// Started at login under a tray, the program runs without a window or a web view: WebKit is
// not even loaded, and no WebKit process exists until the tray's entry that opens the dashboard
// makes the window, which then shows the box's current state. The tray follows the box
// meanwhile. The tray host comes after the program, once its item waits on the bus, as the
// desktop's panel often does at login: the program waits for it and shows nothing. Started as
// a person starts it (no WebDriver, which needs a web view from the start): the window is read
// from the screen.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { boxPost, control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { holds, poll } from "./lib/poll.mjs";
import { processTree } from "./lib/processes.mjs";
import { text } from "./lib/texts.mjs";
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
    await cleanSlate();
    program = spawn(appPath, ["--minimized"], { stdio: ["ignore", "ignore", "inherit"] });
    started = Date.now();
    // The program is up and waiting for a host before one comes.
    tray = await poll("the tray item", () => findTray(program.pid));
    services = await startDesktopServices("--tray-host");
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
        // A window that would show once the wait is over can only be ruled out by watching
        // past the wait's end: nothing tells it is over but its length, so a margin is added.
        await holds("no WebKit process", () => webkitProcesses().length === 0,
                    { until: started + hostWait + 3000 });
        assert.equal(await screenColours(path.join(artifactsDir, "hidden-after-wait.png")), 1);
    });

    it("has no web view, while the tray follows the box", async () => {
        await poll("the tray protected",
                   async () => (await title()) === text("fr", "tray.tooltip_protected"),
                   { timeout: 20000 });
        await boxPost("/api/pause");
        await poll("the tray paused",
                   async () => (await title()) === text("fr", "tray.tooltip_paused"));
        await boxPost("/api/resume");
        assert.deepEqual(webkitProcesses(), []);
        assert.deepEqual(webkitLibraries(), []);
    });

    it("makes the window when the tray shows it, with the box's state", async () => {
        const before = await accentShare(path.join(artifactsDir, "hidden-before-show.png"));
        // No status comes after the window is made: the page has only the ones that came
        // before it existed.
        await control("/control/stream", { statuses: false });
        const entry = (await menuItems(tray))
            .find((item) => item.label === text("fr", "tray.open_dashboard"));
        await clickMenuItem(tray, entry.id);
        await poll("WebKit's processes", () => webkitProcesses().length > 0);
        assert.notDeepEqual(webkitLibraries(), [], "WebKit is loaded with the window");
        const shot = path.join(artifactsDir, "hidden-shown-from-tray.png");
        await poll("the dashboard on screen", async () => (await accentShare(shot)) > 0.01,
                   { timeout: 10000, interval: 250 });
        assert.equal(before, 0, "nothing was on screen before");
    });
});
