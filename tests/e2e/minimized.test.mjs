// Started at login with "--minimized": hidden in the tray when the desktop has one, shown by
// the tray's entry that opens the dashboard. The desktop's tray host may come up after the
// program: the window stays hidden when one comes within the program's wait, and shows when
// none comes or when the one there goes away for good, so that the program is never out of
// reach.

import assert from "node:assert/strict";
import { afterEach, before, beforeEach, describe, it } from "node:test";

import { restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { holds, poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { text } from "./lib/texts.mjs";
import { clickMenuItem, findTray, menuItems, registeredWithHost } from "./lib/tray.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

// How long the program waits for a tray host.
const hostWait = 10000;

let app;
let services;
before(cleanSlate);
beforeEach(restoreBox);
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
// A window that would show once the program's wait for a host is over can only be ruled out by
// watching past the wait's end, `from` the moment it began: nothing tells it is over but its
// length, so a margin is added.
const staysHidden = (from) => holds("the window hidden", async () => !(await everShown()),
                                    { until: from + hostWait + 3000 });

// The tray item the program exports, once the tray host has it.
async function itemInHost() {
    const tray = await poll("the tray item", () => findTray(app.session.appPid));
    await poll("the item registered with the tray host", () => registeredWithHost(tray));
    return tray;
}

describe("--minimized", () => {
    it("shows the window when no tray host comes within the wait", async () => {
        app = await openApp("minimized-no-tray", { args: ["--minimized"] });
        await poll("the window shown", shown, { timeout: 2 * hostWait });
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-no-tray-shown");
    });

    it("stays hidden when the tray host comes after the program", async () => {
        const started = Date.now();
        app = await openApp("minimized-late-tray", { args: ["--minimized"] });
        await noteShowing();
        // The program is up, its item waiting on the bus, before a host comes.
        await poll("the tray item", () => findTray(app.session.appPid));
        services = await startDesktopServices("--tray-host");
        await itemInHost();
        await staysHidden(started);
        assert.equal(await visibility(), "hidden");
    });

    it("shows the window when the tray host goes away for good", async () => {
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
        services = await startDesktopServices("--tray-host");
        app = await openApp("minimized-tray-restart", { args: ["--minimized"] });
        await noteShowing();
        const tray = await itemInHost();
        await stopDesktopServices(services);
        const gone = Date.now();
        services = await startDesktopServices("--tray-host");
        await poll("the item registered with the new tray host", () => registeredWithHost(tray));
        await staysHidden(gone);
        assert.equal(await visibility(), "hidden");
    });

    it("keeps the window hidden until the tray shows it", async () => {
        services = await startDesktopServices("--tray-host");
        app = await openApp("minimized-tray", { args: ["--minimized"] });
        const tray = await poll("the tray item", () => findTray(app.session.appPid));
        // The page follows the box while hidden (its slides wait for a window to draw in).
        await poll("the dashboard behind the hidden window", () => app.session.execute(
            "return document.querySelector('.screen.active')?.id === 'dashboard-screen';"));
        assert.equal(await visibility(), "hidden");

        const entry = (await menuItems(tray))
            .find((item) => item.label === text("fr", "tray.open_dashboard"));
        await clickMenuItem(tray, entry.id);
        await poll("the window shown", shown);
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-shown-from-tray");
    });
});
