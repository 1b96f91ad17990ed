// Started at login with "--minimized": hidden in the tray when the desktop has one, shown by
// the tray's "Ouvrir le Dashboard". The desktop's tray host may come up after the program: the
// window stays hidden when one comes within the program's wait, and shows when none comes or
// when the one there goes away for good, so that the program is never out of reach.

import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { afterEach, describe, it } from "node:test";

import { restoreBox } from "./lib/box.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { clickMenuItem, findTray, menuItems, registeredWithHost } from "./lib/tray.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

// How long the program waits for a tray host.
const hostWait = 10000;

let app;
let services;
afterEach(async () => {
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    app = services = undefined;
});

const visibility = () => app.session.execute("return document.visibilityState;");
const shown = async () => (await visibility()) === "visible";

// From the call on, the page notes whether its window ever shows.
const noteShowing = () => app.session.execute(`
    window.__e2eShown = document.visibilityState === "visible";
    document.addEventListener("visibilitychange", () => {
        if (document.visibilityState === "visible") window.__e2eShown = true;
    });`);
const everShown = () => app.session.execute("return window.__e2eShown;");

// The tray item the program exports, once the tray host has it.
async function itemInHost() {
    const tray = await poll("the tray item", () => findTray(app.session.appPid));
    await poll("the item registered with the tray host", () => registeredWithHost(tray));
    return tray;
}

describe("--minimized", () => {
    it("shows the window when no tray host comes within the wait", async () => {
        await restoreBox();
        app = await openApp("minimized-no-tray", { args: ["--minimized"] });
        await poll("the window shown", shown, { timeout: 2 * hostWait });
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-no-tray-shown");
    });

    it("stays hidden when the tray host comes 3 s after the program", async () => {
        await restoreBox();
        const started = Date.now();
        const opening = openApp("minimized-late-tray", { args: ["--minimized"] });
        await sleep(3000);
        services = await startDesktopServices("--tray-host");
        app = await opening;
        await noteShowing();
        await itemInHost();
        // Nothing tells that the wait is over but its length, and a margin.
        await sleep(started + hostWait + 3000 - Date.now());
        assert.equal(await everShown(), false);
        assert.equal(await visibility(), "hidden");
    });

    it("shows the window when the tray host goes away for good", async () => {
        await restoreBox();
        services = await startDesktopServices("--tray-host");
        app = await openApp("minimized-tray-gone", { args: ["--minimized"] });
        await itemInHost();
        assert.equal(await visibility(), "hidden");
        await stopDesktopServices(services);
        await poll("the window shown", shown, { timeout: 2 * hostWait });
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-tray-gone-shown");
    });

    it("stays hidden when the tray host restarts, its item registered again", async () => {
        await restoreBox();
        services = await startDesktopServices("--tray-host");
        app = await openApp("minimized-tray-restart", { args: ["--minimized"] });
        await noteShowing();
        const tray = await itemInHost();
        await stopDesktopServices(services);
        const gone = Date.now();
        services = await startDesktopServices("--tray-host");
        await poll("the item registered with the new tray host", () => registeredWithHost(tray));
        await sleep(gone + hostWait + 3000 - Date.now());
        assert.equal(await everShown(), false);
        assert.equal(await visibility(), "hidden");
    });

    it("keeps the window hidden until the tray shows it", async () => {
        await restoreBox();
        services = await startDesktopServices("--tray-host");
        app = await openApp("minimized-tray", { args: ["--minimized"] });
        const tray = await poll("the tray item", () => findTray(app.session.appPid));
        // The page follows the box while hidden (its slides wait for a window to draw in).
        await poll("the dashboard behind the hidden window", () => app.session.execute(
            "return document.querySelector('.screen.active')?.id === 'dashboard-screen';"));
        assert.equal(await visibility(), "hidden");

        const entry = (await menuItems(tray)).find((item) => item.label === "Ouvrir le Dashboard");
        await clickMenuItem(tray, entry.id);
        await poll("the window shown", shown);
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-shown-from-tray");
    });
});
