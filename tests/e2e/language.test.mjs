// The language chosen on the page is the back end's too: the tray follows it at once, and a
// later start without the page (hidden in the tray at login, no web view) still speaks it, in
// the tray and in the warning that the box went away, which the back end then gives itself.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { poll } from "./lib/poll.mjs";
import { forgetProgramFiles, settingsFile } from "./lib/program-files.mjs";
import * as screen from "./lib/screen.mjs";
import { text, trayMenu } from "./lib/texts.mjs";
import { findTray, menuItems, trayProperty } from "./lib/tray.mjs";
import { appPath, closeApp, isRunning, openApp, waitForExit } from "./lib/webdriver.mjs";

const labels = async (tray) =>
    (await menuItems(tray)).map((item) => (item.type === "separator" ? "---" : item.label));

function expectTray(tray, { menu, title }) {
    return poll(`the tray to read ${JSON.stringify({ menu, title })}`, async () =>
        JSON.stringify(await labels(tray)) === JSON.stringify(menu) &&
        (await trayProperty(tray, "Title")) === title, { timeout: 20000 });
}

// The requests the box has received for its status stream so far.
const streamRequests = () => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8")
    .split("\n").filter((line) => line.includes(" /api/status/stream -> ")).length;

let services;
before(async () => {
    await cleanSlate();
    services = await startDesktopServices("--notifications", "--tray-host");
});
after(async () => {
    await stopDesktopServices(services);
    await restoreBox();
    // English stays chosen otherwise, for whatever starts the program next.
    forgetProgramFiles();
});

describe("the back end's language", () => {
    it("follows the page's choice in the tray at once, and keeps it in a file of its own",
       async () => {
        const app = await openApp("language-choice");
        try {
            const tray = await poll("the tray item", () => findTray(app.session.appPid));
            await expectTray(tray, { menu: trayMenu("fr"),
                                     title: text("fr", "tray.tooltip_protected") });
            await screen.openSettings(app.session);
            await app.session.click('#settings-content .lang-row [data-locale="en"]');
            await screen.waitForText(app.session, "#settings-content #settings-language-title",
                                     "Language");
            await expectTray(tray, { menu: trayMenu("en"),
                                     title: text("en", "tray.tooltip_protected") });
            await app.session.screenshot("language-english");
        } finally {
            await closeApp(app);
        }
        assert.deepEqual(JSON.parse(readFileSync(settingsFile, "utf8")), { locale: "en" });
        assert.equal(statSync(settingsFile).mode & 0o777, 0o600);
        assert.equal(statSync(path.dirname(settingsFile)).mode & 0o777, 0o700);
    });

    it("is spoken by a start without the page, which warns once when the box goes away",
       async () => {
        const program = spawn(appPath, ["--minimized"], { stdio: ["ignore", "ignore", "inherit"] });
        try {
            const tray = await poll("the tray item", () => findTray(program.pid));
            const protectedTray = { menu: trayMenu("en"),
                                    title: text("en", "tray.tooltip_protected") };
            await expectTray(tray, protectedTray);
            const shown = services.notifications.length;

            // Away for two of the program's reconnection attempts, so that a warning per
            // attempt would show, then back.
            await control("/control/faults", { path: "/api/status/stream", status: 503, body: "{}" });
            await control("/control/stream/drop", {});
            await expectTray(tray, { menu: trayMenu("en"),
                                     title: text("en", "tray.tooltip_disconnected") });
            const requests = streamRequests();
            await poll("two reconnection attempts", () => streamRequests() >= requests + 2,
                       { timeout: 15000 });
            await restoreBox();
            await expectTray(tray, protectedTray);

            assert.deepEqual(services.notifications.slice(shown), [{
                app_name: "Veydra",
                summary: text("en", "notify.disconnected"),
                body: "",
            }]);
        } finally {
            if (isRunning(program.pid)) {
                program.kill("SIGTERM");
                await waitForExit(program.pid);
            }
        }
    });
});
