// The tray icon on the session bus, and the two ways the program ends: the tray's quit entry
// and the closing of the window.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";

import { boxPost, control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { invoke, recordedEvents, recordEvents } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { lockFile } from "./lib/program-files.mjs";
import { text, trayMenu } from "./lib/texts.mjs";
import { clickMenuItem, findTray, menuItems, trayProperty } from "./lib/tray.mjs";
import { closeApp, openApp, waitForExit } from "./lib/webdriver.mjs";

// The program's tray item, once it is on the bus.
function trayOf(app) {
    return poll("the tray item on the session bus", () => findTray(app.session.appPid));
}

before(cleanSlate);

async function clickLabel(tray, label) {
    const item = (await menuItems(tray)).find((i) => i.label === label);
    assert.ok(item, `no menu item "${label}"`);
    await clickMenuItem(tray, item.id);
}

describe("tray icon", () => {
    let app;
    let tray;
    before(async () => {
        app = await openApp("tray");
        tray = await trayOf(app);
    });
    after(async () => {
        await closeApp(app ?? {});
        await restoreBox();
    });
    afterEach(async (t) => {
        await app.session.screenshot(`tray-${t.name}`);
    });

    it("has the menu in order", async () => {
        const items = await menuItems(tray);
        assert.deepEqual(items.map((i) => (i.type === "separator" ? "---" : i.label)),
                         trayMenu("fr"));
    });

    it("follows the box's state in its title and icon", async (t) => {
        t.after(restoreBox);
        const look = async () => ({
            title: await trayProperty(tray, "Title"),
            icon: path.basename(await trayProperty(tray, "IconName")),
        });
        const expectLook = (expected) => poll(`the tray to show ${JSON.stringify(expected)}`,
            async () => {
                const now = await look();
                return now.title === expected.title && now.icon === expected.icon;
            }, { timeout: 20000 });
        const protectedLook = { title: text("fr", "tray.tooltip_protected"), icon: "tray-green.png" };

        await expectLook(protectedLook);
        await boxPost("/api/pause");
        await expectLook({ title: text("fr", "tray.tooltip_paused"), icon: "tray-orange.png" });
        await boxPost("/api/resume");
        await expectLook(protectedLook);

        // The stream breaks and is refused from then on.
        await control("/control/faults", { path: "/api/status/stream", status: 503, body: "{}" });
        await control("/control/stream/drop", {});
        await expectLook({ title: text("fr", "tray.tooltip_disconnected"), icon: "tray-grey.png" });
        await control("/control/clear", {});
        await expectLook(protectedLook);
    });

    it("opens the settings from its menu through navigate-settings", async () => {
        await recordEvents(app.session, ["navigate-settings"]);
        await clickLabel(tray, text("fr", "tray.settings"));
        const [event] = await poll("navigate-settings to reach the page", async () => {
            const seen = await recordedEvents(app.session);
            return seen.length > 0 && seen;
        });
        assert.equal(event.event, "navigate-settings");
        assert.equal(event.payloadJson, "null");
    });
});

describe("ending the program", () => {
    let app;
    after(() => closeApp(app ?? {}));

    it("quits from the tray, removing the kill switch's rules", async () => {
        app = await openApp("tray-quit");
        const tray = await trayOf(app);

        assert.equal(await anyKillSwitchDrop(), false);
        const enabled = await invoke(app.session, "enable_kill_switch");
        assert.deepEqual({ ok: enabled.ok, value: enabled.value }, { ok: true, value: null });
        assert.ok(await killSwitchOn());
        assert.ok(existsSync(lockFile));
        await app.session.screenshot("tray-quit");

        await clickLabel(tray, text("fr", "tray.quit"));
        await waitForExit(app.session.appPid);
        assert.equal(await anyKillSwitchDrop(), false);
        assert.ok(!existsSync(lockFile));
    });

    it("ends when its window is closed", async () => {
        await closeApp(app ?? {});
        app = await openApp("window-close");
        await app.session.screenshot("window-close");
        try {
            await app.session.closeWindow();
        } catch {
            // the driver may lose the program before it answers
        }
        await waitForExit(app.session.appPid);
    });
});
