// The warning when protection drops while nobody looks at the window: a desktop notification,
// through the session's notification service, once per disconnection, in the page's language,
// saying "blocked" when the kill switch is on. The window is kept hidden in the tray
// ("--minimized" under a tray host), so it cannot have the focus.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { invoke } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { text } from "./lib/texts.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

let app;
let services;
before(async () => {
    await cleanSlate();
    services = await startDesktopServices("--notifications", "--tray-host");
    app = await openApp("protection-warning", { args: ["--minimized"] });
    await activeScreen("dashboard");
});
after(async () => {
    if (app) {
        await invoke(app.session, "disable_kill_switch").catch(() => undefined);
        await chooseLanguage("fr").catch(() => undefined);  // the next files expect French
    }
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    await restoreBox();
});

const activeScreen = (name) => poll(`the ${name} screen`, () => app.session.execute(
    "return document.querySelector('.screen.active')?.id === arguments[0] + '-screen';", name));

// The requests the box has received for its status stream so far.
const streamRequests = () => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8")
    .split("\n").filter((line) => line.includes(" /api/status/stream -> ")).length;

// The box goes away and stays away for two of the program's reconnection attempts (so that
// a warning per attempt would show), then comes back. Answers the notifications it caused.
async function disconnectAndReturn() {
    const before = services.notifications.length;
    await control("/control/faults", { path: "/api/status/stream", status: 503, body: "{}" });
    await control("/control/stream/drop", {});
    await activeScreen("waiting");
    const requests = streamRequests();
    await poll("two reconnection attempts", () => streamRequests() >= requests + 2,
               { timeout: 15000 });
    await restoreBox();
    await activeScreen("dashboard");
    return services.notifications.slice(before);
}

const chooseLanguage = (locale) => app.session.execute(
    "document.querySelector(`#lang-switcher [data-locale='${arguments[0]}']`).click();", locale);

describe("the warning when protection drops", () => {
    it("tells once per disconnection that traffic is no longer protected", async () => {
        const first = await disconnectAndReturn();
        assert.deepEqual(first.map((n) => n.summary), [text("fr", "notify.disconnected")]);
        const second = await disconnectAndReturn();
        assert.equal(second.length, 1, "the next disconnection warns again");
    });

    it("says traffic is blocked when the kill switch is on, in the page's language", async () => {
        await chooseLanguage("en");
        assert.equal((await invoke(app.session, "enable_kill_switch")).ok, true);
        const shown = await disconnectAndReturn();
        assert.deepEqual(shown.map((n) => n.summary), [text("en", "notify.disconnected_blocked")]);
    });
});
