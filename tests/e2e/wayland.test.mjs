// The program on a real Wayland desktop, as most people run it: sway's headless output, waybar
// as the tray host, dunst as the notification server (lib/wayland.mjs), the program as a
// normal user on Wayland alone, with its page in WebKit's sandbox. Judged by what reaches the
// screen (grim), the session bus and the box, not by what the program says in its log.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { linkPresent, plugIn, unplug } from "./lib/link.mjs";
import { poll } from "./lib/poll.mjs";
import { processTree } from "./lib/processes.mjs";
import * as screen from "./lib/screen.mjs";
import { clickMenuItem, findTray, itemPath, menuItems } from "./lib/tray.mjs";
import { bar, grab, notificationHistory, notificationsShown, pixelsOf, popupBackground,
         registeredTrayItems, screenSize, sessionEnv, startDesktop, startTrayHost, stopDesktop,
         stopTrayHost, swaymsg, windowsOf } from "./lib/wayland.mjs";
import { appPath, closeApp, isRunning, openApp, waitForExit } from "./lib/webdriver.mjs";

const build = path.dirname(path.dirname(appPath));
// How long the program started hidden waits for a tray host before it shows its window.
const hostWait = 10000;
const asUser = ["scripts/as-user", "--build", build, "--"];

// The page's accent (the dashboard's large "Changer d'identité" button) and the tray's disc
// while protected.
const accent = "#00e87b";
const protectedDisc = "#00ff88";
const barArea = { x: 0, y: 0, width: screenSize.width, height: bar.height };
// A screen showing the dashboard has more than this share of its pixels in the accent.
const dashboardShare = 0.01;
const accentShare = async (file) =>
    (await pixelsOf(file, accent, "3%")) / (screenSize.width * screenSize.height);

const sessionBus = process.env.DBUS_SESSION_BUS_ADDRESS;
let desktop;
let app;
let emptyBar;
before(async () => {
    await cleanSlate();
    desktop = await startDesktop("wayland");
    // The tray and its menu are read on the desktop's bus (lib/tray.mjs uses the session's).
    process.env.DBUS_SESSION_BUS_ADDRESS = desktop.busAddress;
    emptyBar = await grab(desktop, "wayland-bar-empty", barArea);
    app = await openApp("wayland", { wrapper: [...asUser, ...sessionEnv(desktop)] });
});
after(async () => {
    await closeApp(app ?? {});
    await stopDesktop(desktop);
    process.env.DBUS_SESSION_BUS_ADDRESS = sessionBus;
    if (!(await linkPresent())) await plugIn();
    await restoreBox();
});

const session = () => app.session;
const trayOf = (pid) => poll("the tray item on the desktop's bus", () => findTray(pid));

// The dashboard is on screen: in one window of sway's, shown, and in a grim screenshot.
async function expectDashboardShown(pid, name) {
    const [window] = await poll("the program's window shown by sway", async () => {
        const windows = await windowsOf(desktop, pid);
        return windows.length === 1 && windows[0].visible && windows;
    });
    assert.ok(window.rect.width > 0 && window.rect.height > 0);
    let share;
    await poll("the dashboard in a screenshot", async () => {
        share = await accentShare(await grab(desktop, name));
        return share > dashboardShare;
    }, { timeout: 15000, interval: 250 }).catch((error) => {
        throw new Error(`${error.message} (accent share ${share})`);
    });
}

// The box's requests for its status stream from the program's side of the link, that it
// answered.
const streamsServed = () => readFileSync(process.env.VEYDRA_BOX_LOG, "utf8").split("\n")
    .filter((line) => / 192\.168\.100\.2:\d+ GET \/api\/status\/stream -> 200$/.test(line)).length;

describe("on a Wayland desktop: sway, waybar, dunst", () => {
    it("shows the dashboard in a sway window, as a normal user on Wayland alone, sandboxed",
       async () => {
        const status = readFileSync(`/proc/${session().appPid}/status`, "utf8");
        assert.notEqual(status.match(/^Uid:\s+(\d+)/m)[1], "0");
        const environ = readFileSync(`/proc/${session().appPid}/environ`, "utf8").split("\0");
        assert.ok(!environ.some((variable) => variable.startsWith("DISPLAY=")));
        await screen.waitForScreen(session(), "dashboard", 20000);
        await expectDashboardShown(session().appPid, "wayland-dashboard");

        // The page drawn from inside WebKit's sandbox.
        const tree = processTree(session().appPid);
        const sandboxed = new Set(tree.filter(({ name }) => name === "bwrap")
            .flatMap(({ pid }) => processTree(pid).map((process) => process.pid)));
        const web = tree.filter(({ name }) => name?.startsWith("WebKitWebProc"));
        assert.ok(web.length > 0, "no web process under the program");
        assert.ok(web.every(({ pid }) => sandboxed.has(pid)), "a web process outside bubblewrap");
    });

    it("puts its item in waybar's tray: registered with the watcher and drawn in the bar",
       async () => {
        await trayRegistered(session().appPid);
        assert.equal(await pixelsOf(emptyBar, protectedDisc), 0, "the bar was empty before");
        let drawn;
        await poll("the protected disc in the bar", async () => {
            drawn = await pixelsOf(await grab(desktop, "wayland-bar-tray", barArea), protectedDisc);
            return drawn > 100;
        }).catch((error) => {
            throw new Error(`${error.message} (${drawn} pixels of the disc)`);
        });
    });

    it("shows the waiting screen when the box is unplugged, and dunst the warning while the " +
       "window is on another workspace", async (t) => {
        t.after(async () => {
            await swaymsg(desktop, "workspace", "1");
        });
        await swaymsg(desktop, "workspace", "2");
        await poll("the window to lose the focus",
                   async () => !(await session().execute("return document.hasFocus();")));
        const before = (await notificationHistory(desktop)).length;
        await unplug();
        await screen.waitForScreen(session(), "waiting");
        await poll("dunst to show a notification",
                   async () => (await notificationsShown(desktop)) > 0);
        const popup = await grab(desktop, "wayland-dunst-warning");
        assert.ok(await pixelsOf(popup, popupBackground, "3%") > 1000, "dunst's popup on screen");
        const warnings = await poll("dunst's warning", async () => {
            const history = await notificationHistory(desktop);
            return history.length > before && history.slice(0, history.length - before);
        });
        assert.deepEqual(warnings, [{
            appname: "Veydra",
            summary: "Veydra : boîtier déconnecté — votre trafic n'est plus protégé",
            body: "",
        }]);
        await swaymsg(desktop, "workspace", "1");
        await screen.waitForScreen(session(), "waiting");
        const shot = await grab(desktop, "wayland-waiting");
        assert.ok(await accentShare(shot) < dashboardShare, "the dashboard is not on screen");
    });

    it("comes back to the dashboard when the box is plugged in again", async () => {
        const served = streamsServed();
        if (!(await linkPresent())) await plugIn();
        await poll("a status stream the box served after the link came back",
                   () => streamsServed() > served, { timeout: 40000, interval: 250 });
        await screen.waitForScreen(session(), "dashboard", 20000);
        await expectDashboardShown(session().appPid, "wayland-dashboard-again");
    });

    it("has the tray menu's entries on the bus", async () => {
        const items = await menuItems(await trayOf(session().appPid));
        assert.deepEqual(items.map((i) => (i.type === "separator" ? "---" : i.label)), [
            "Changer d'identité", "Redémarrer la Box", "Ouvrir le Dashboard", "---",
            "Paramètres", "Quitter",
        ]);
    });

    it("started hidden under waybar's tray, shows its window from the tray's menu", async (t) => {
        await closeApp(app);
        app = null;
        const pid = await startHidden(t);
        const tray = await trayRegistered(pid);
        assert.deepEqual(await windowsOf(desktop, pid), [], "no window before the tray shows it");
        assert.ok(await accentShare(await grab(desktop, "wayland-hidden")) < dashboardShare);

        const entry = (await menuItems(tray)).find((item) => item.label === "Ouvrir le Dashboard");
        assert.ok(entry, "no \"Ouvrir le Dashboard\" in the menu");
        await clickMenuItem(tray, entry.id);
        await expectDashboardShown(pid, "wayland-shown-from-tray");
    });

    // At login the autostart entry and the panel start together; the panel often comes last.
    it("started hidden before the panel, waits for waybar started 3 s later and stays hidden",
       async (t) => {
        await stopTrayHost(desktop);
        const started = Date.now();
        const pid = await startHidden(t);
        await sleep(3000);  // the panel's delay at login, the scenario itself
        await startTrayHost(desktop);
        await trayRegistered(pid);
        // Hidden past the program's whole wait for a tray host: it took the late one.
        await sleep(Math.max(0, started + hostWait + 1000 - Date.now()));
        assert.deepEqual(await windowsOf(desktop, pid), [], "a window while the tray can reach it");
        assert.ok(await accentShare(await grab(desktop, "wayland-late-panel")) < dashboardShare);
    });

    it("started hidden on a desktop without any tray host, shows its window", async (t) => {
        await stopTrayHost(desktop);
        const pid = await startHidden(t);
        await poll("the window shown for want of a tray", async () =>
            (await windowsOf(desktop, pid)).some(({ visible }) => visible),
                   { timeout: hostWait + 10000, interval: 250 });
        await expectDashboardShown(pid, "wayland-no-tray-host");
    });
});

// The program started with --minimized as the desktop's user, ended with the test: its PID.
async function startHidden(t) {
    const starter = spawn(asUser[0],
                          [...asUser.slice(1), ...sessionEnv(desktop), appPath, "--minimized"],
                          { stdio: ["ignore", "ignore", "inherit"] });
    t.after(async () => {
        if (isRunning(starter.pid)) starter.kill("SIGTERM");
        await waitForExit(starter.pid);
    });
    return poll("the program", () =>
        processTree(starter.pid).find(({ name }) => name === "veydra-app")?.pid);
}

// The tray item of the program `pid` registered with waybar's watcher: its bus name.
async function trayRegistered(pid) {
    const tray = await trayOf(pid);
    await poll("the item registered with waybar's watcher", async () =>
        (await registeredTrayItems(desktop)).includes(`${tray}${itemPath}`));
    return tray;
}
