// The program's start: WebKit and the page come first, and the back end follows the box while
// the web process loads the page. A status that arrives before the page exists must not be
// lost: the page asks for the last one once it has subscribed to the next.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { control, readyStatus } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { poll } from "./lib/poll.mjs";
import { textOf, waitForScreen } from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

// The one status the box sends, told apart from the simulator's own by its network's name.
const firstStatus = { ...readyStatus, uptime_seconds: 3600, wifi_ssid: "Premier statut" };

let app;
before(async () => {
    await cleanSlate();
    // The box sends nothing of its own: only the status written below.
    await control("/control/stream", { statuses: false });
});
after(async () => {
    await closeApp(app ?? {});
    await control("/control/clear", {});
});

describe("a status sent before the page has loaded", () => {
    it("is on the dashboard, though the box sends no other", async () => {
        const opening = openApp("start-first-status");
        let sentAt;
        try {
            await poll("the program's status stream",
                       async () => (await control("/control")).streams > 0,
                       { timeout: 20000, interval: 20 });
            await control("/control/stream/send", {
                chunks: [`event: status\ndata: ${JSON.stringify(firstStatus)}\n\n`],
            });
            sentAt = Date.now();
        } finally {
            app = await opening;
        }
        const { session } = app;
        // The page's script subscribes, then asks, once the document is parsed: the status
        // came before either.
        const parsedAt = await session.execute(
            "return performance.timing.domContentLoadedEventStart;");
        assert.ok(sentAt < parsedAt, `status sent at ${sentAt}, document parsed at ${parsedAt}`);
        await waitForScreen(session, "dashboard");
        await poll("the status's network on the dashboard", async () =>
            (await textOf(session, "#dashboard-content")).includes(firstStatus.wifi_ssid));
        await session.screenshot("start-first-status");
    });
});
