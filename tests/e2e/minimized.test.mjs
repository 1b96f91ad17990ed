// Started at login with "--minimized": hidden in the tray when the desktop has one, shown by
// the tray's "Ouvrir le Dashboard"; shown at once when there is no tray to reach it from.

import assert from "node:assert/strict";
import { afterEach, describe, it } from "node:test";

import { restoreBox } from "./lib/box.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { clickMenuItem, findTray, menuItems } from "./lib/tray.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

let app;
let services;
afterEach(async () => {
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    app = services = undefined;
});

const visibility = () => app.session.execute("return document.visibilityState;");

describe("--minimized", () => {
    it("shows the window when no tray could bring it back", async () => {
        await restoreBox();
        app = await openApp("minimized-no-tray", { args: ["--minimized"] });
        assert.equal(await visibility(), "visible");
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
        await poll("the window shown", async () => (await visibility()) === "visible");
        await screen.waitForScreen(app.session, "dashboard");
        await app.session.screenshot("minimized-shown-from-tray");
    });
});
