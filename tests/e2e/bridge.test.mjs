// The command bridge between the page and the back end: commands and their replies, events,
// and the facilities the page reaches through it (autostart, opener).

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, realpathSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";

import { control, restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { startDesktopServices, stopDesktopServices } from "./lib/desktop.mjs";
import { invoke, recordedEvents, recordEvents } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { text } from "./lib/texts.mjs";
import { clickMenuItem, findTray, menuItems } from "./lib/tray.mjs";
import { appPath, closeApp, openApp } from "./lib/webdriver.mjs";

const statusMembers = [
    "tor_bootstrap", "wifi_connected", "wifi_ssid", "bridges_count", "noise_active",
    "jitter_active", "led_color", "uptime_seconds", "setup_done", "paused", "local_ip",
    "pi_update_available", "pi_update_version",
];

let services;
let app;
before(async () => {
    await cleanSlate();
    services = await startDesktopServices("--tray-host");
    app = await openApp("bridge");
});
after(async () => {
    await closeApp(app ?? {});
    await stopDesktopServices(services);
    await restoreBox();
});
afterEach(async (t) => {
    await app.session.screenshot(`bridge-${t.name}`);
});

async function succeeds(command, args) {
    const reply = await invoke(app.session, command, args);
    assert.equal(reply.ok, true, `${command} failed: ${reply.text}`);
    return reply;
}

// A failure crosses the bridge as a refusal: a code of the contract, the back end's own
// account of it and, for a box refusal, what the box answered.
async function refusedWith(command, args) {
    const reply = await invoke(app.session, command, args);
    assert.equal(reply.ok, false, `${command} succeeded: ${reply.text}`);
    assert.equal(typeof reply.error?.code, "string", `not a refusal: ${reply.text}`);
    assert.equal(typeof reply.error.text, "string", `a refusal without its text: ${reply.text}`);
    return reply.error;
}

describe("commands", () => {
    it("answers a command run at once with its value", async () => {
        const reply = await succeeds("is_kill_switch_enabled");
        assert.equal(reply.value, false);
    });

    it("answers get_status with the box's status, its 13 members in order", async () => {
        const reply = await poll("a status from the box", async () => {
            const r = await invoke(app.session, "get_status");
            return r.ok && r;
        });
        // The order is read from the text that crossed the bridge.
        assert.deepEqual(Object.keys(JSON.parse(reply.text)), statusMembers);
        // The box's status now, but for its uptime, which counts on.
        const { uptime_seconds: _, ...box } = (await control("/control")).status;
        const { uptime_seconds: __, ...received } = reply.value;
        assert.deepEqual(received, box);
    });

    it("rejects with the box's refusal: its status, its code and message when they are texts", async (t) => {
        t.after(() => control("/control/clear", {}));
        const cases = [
            { body: '{"error": "boom",  "detail":[1, 2]}', members: { box_error: "boom" } },
            { body: '{"error":"wifi_timeout","message":"Association <b>timed</b> out"}',
              members: { box_error: "wifi_timeout", box_message: "Association <b>timed</b> out" } },
            { body: '{"error":7,"message":["x"]}', members: {} },
        ];
        for (const { body, members } of cases) {
            await control("/control/faults", { path: "/api/pause", status: 500, body });
            assert.deepEqual(await refusedWith("pause_box"), {
                code: "box_refused", text: `POST /api/pause HTTP 500: ${body}`, status: 500, ...members,
            }, body);
        }
        assert.equal((await control("/control")).status.paused, false);
    });

    it("rejects an unknown command", async () => {
        for (const name of ["nope", "Get_status"]) {
            assert.deepEqual(await refusedWith(name), { code: "unknown_command", text: `Command ${name} not found` });
        }
    });

    it("rejects an argument out of its type's range before the command runs", async () => {
        const boxLog = () => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8");
        const heardBefore = boxLog().length;
        for (const tier of [256, -1, 1.5, "1"]) {
            const { code, text } = await refusedWith("setup_tier", { tier });
            assert.equal(code, "invalid_arguments", `tier ${JSON.stringify(tier)}`);
            assert.ok(text.startsWith("invalid args `tier` for command `setup_tier`: "),
                      `tier ${JSON.stringify(tier)}: ${text}`);
        }
        assert.deepEqual(await refusedWith("setup_wifi", { ssid: "HomeNet" }), {
            code: "invalid_arguments",
            text: "invalid args `password` for command `setup_wifi`: " +
                  "command setup_wifi missing required key password",
        });
        // The box heard of none of them.
        assert.doesNotMatch(boxLog().slice(heardBefore), / POST \/api\/(setup|wifi) /);
    });
});

describe("events", () => {
    before(async () => {
        await recordEvents(app.session,
                           ["box-connected", "box-disconnected", "status-updated",
                            "navigate-settings"]);
    });

    it("reach the page in order when the box's stream breaks and comes back", async () => {
        await poll("a status event", async () =>
            (await recordedEvents(app.session)).some((e) => e.event === "status-updated"));
        const mark = (await recordedEvents(app.session)).length;
        await control("/control/stream/drop", {});

        const { before, after } = await poll("the stream to come back", async () => {
            const seen = await recordedEvents(app.session, mark);
            const lost = seen.findIndex((e) => e.event === "box-disconnected");
            return lost >= 0 && seen.length >= lost + 3 &&
                   { before: seen.slice(0, lost), after: seen.slice(lost, lost + 3) };
        });
        // Statuses sent before the drop may still arrive; nothing else may.
        assert.ok(before.every((e) => e.event === "status-updated"));
        assert.deepEqual(after.map((e) => e.event),
                         ["box-disconnected", "box-connected", "status-updated"]);
        assert.equal(after[0].payloadJson, "null");
        assert.equal(after[1].payloadJson, "null");
        assert.deepEqual(Object.keys(JSON.parse(after[2].payloadJson)), statusMembers);
    });

    it("carry a null payload from the tray's settings entry to a listener", async () => {
        const tray = await poll("the tray item", () => findTray(app.session.appPid));
        const settings = (await menuItems(tray))
            .find((item) => item.label === text("fr", "tray.settings"));
        const mark = (await recordedEvents(app.session)).length;
        await clickMenuItem(tray, settings.id);
        const received = await poll("navigate-settings to reach the page", async () => {
            const seen = await recordedEvents(app.session, mark);
            const settings = seen.filter((e) => e.event === "navigate-settings");
            return settings.length > 0 && settings;
        });
        assert.equal(received.length, 1);
        assert.equal(received[0].payloadJson, "null");
    });

    it("carry the box's texts to the page as they are", async () => {
        // What a network name may hold and a script's text would not carry unharmed: quotes,
        // a backslash, a closing tag, the line separators JSON allows and old scripts did not,
        // characters beyond the basic plane.
        const ssid = `Café "Le Nord" \\ </script> \u2028\u2029 🛰`;
        const mark = (await recordedEvents(app.session)).length;
        await control("/control/status", { wifi_ssid: ssid });
        try {
            const status = await poll("a status with the new name", async () =>
                (await recordedEvents(app.session, mark))
                    .map((e) => e.payload)
                    .find((payload) => payload?.wifi_ssid !== "HomeNet" && payload?.wifi_ssid));
            assert.equal(status.wifi_ssid, ssid);
        } finally {
            await control("/control/status", { wifi_ssid: "HomeNet" });
        }
    });
});

describe("facilities", () => {
    const home = process.env.HOME;
    const directory = path.join(home, ".config", "autostart");
    const entry = path.join(directory, "Veydra.desktop");
    const listing = () => (existsSync(directory) ? readdirSync(directory) : []);

    it("writes and deletes the autostart entry", async () => {
        assert.deepEqual(listing(), []);
        assert.equal((await succeeds("autostart.is_enabled")).value, false);

        assert.equal((await succeeds("autostart.enable")).value, null);
        assert.deepEqual(listing(), ["Veydra.desktop"]);
        assert.equal(readFileSync(entry, "utf8"),
                     "[Desktop Entry]\n" +
                     "Type=Application\n" +
                     "Version=1.0\n" +
                     "Name=Veydra\n" +
                     "Comment=Veydrastartup script\n" +
                     `Exec=${realpathSync(appPath)} --minimized\n` +
                     "StartupNotify=false\n" +
                     "Terminal=false\n");
        assert.equal((await succeeds("autostart.is_enabled")).value, true);
        // The entry lives under the home directory whatever XDG_CONFIG_HOME says.
        assert.ok(!existsSync(path.join(process.env.XDG_CONFIG_HOME, "autostart")));

        assert.equal((await succeeds("autostart.disable")).value, null);
        assert.deepEqual(listing(), []);
        assert.equal((await succeeds("autostart.is_enabled")).value, false);
    });

    it("refuses to open a file: URL", async () => {
        const { code, text } = await refusedWith("opener.open_url", { url: "file:///etc/passwd" });
        assert.equal(code, "open_failed");
        assert.ok(text.length > 0);
    });
});
