// A Wayland desktop as people run the program on: sway on its headless output (software
// renderer, no input devices), waybar as the tray host (its tray module alone), dunst as the
// notification server. All of it runs as the user scripts/as-user runs programs as, with a
// runtime directory of that user and a session bus of that user that root may use too: the
// tests read the tray, the notifications and the compositor from there, and grim takes the
// screen. Every process is ended by PID; sway starts waybar and dunst detached from itself,
// so they write their PIDs where the tests find them.

import { execFile, spawn } from "node:child_process";
import { chmodSync, chownSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync,
         readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { poll } from "./poll.mjs";
import { parseGVariant } from "./tray.mjs";
import { gid, uid, user, userBusConfig } from "./user.mjs";
import { artifactsDir, isRunning, waitForExit } from "./webdriver.mjs";

const run = promisify(execFile);

const asUser = ["setpriv", `--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--"];

// The headless output's size, and waybar's bar along its top.
export const screenSize = { width: 1280, height: 800 };
export const bar = { height: 32, background: "#202020" };


// sway's own variables start with "$": its clients note their PIDs through a script.
const launcher = `#!/bin/sh
name=$1
shift
echo $$ >"$(dirname "$0")/pids/$name"
exec "$@"
`;
const swayConfig = (work) => `xwayland disable
output HEADLESS-1 resolution ${screenSize.width}x${screenSize.height}
exec ${work}/launch waybar waybar -c ${work}/waybar.json -s ${work}/waybar.css
exec ${work}/launch dunst dunst -config ${work}/dunstrc
`;

// dunst's popups in a colour of their own, found on the screen; gone after a few seconds
// whatever their urgency, into the history that the tests read.
export const popupBackground = "#6a2c91";
const dunstConfig = ["low", "normal", "critical"].map((urgency) => `[urgency_${urgency}]
    background = "${popupBackground}"
    foreground = "#ffffff"
    timeout = 3
`).join("");

const waybarConfig = {
    layer: "top", position: "top", height: bar.height,
    "modules-right": ["tray"], tray: { "icon-size": 24, spacing: 4 },
};
const waybarStyle = `* { border: none; border-radius: 0; min-height: 0; }
window#waybar { background: ${bar.background}; }
`;

function ownedDirectory(directory) {
    mkdirSync(directory, { mode: 0o700 });
    chownSync(directory, uid, gid);
    return directory;
}

// Starts `command` as the desktop's user with `env`, its output in `log`.
function spawnAsUser(command, env, log) {
    const out = openSync(log, "a");
    try {
        return spawn(asUser[0], [...asUser.slice(1), ...command],
                     { env, stdio: ["ignore", out, out] });
    } finally {
        closeSync(out);
    }
}

const alive = (child, what) => {
    if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`${what} ended (${child.exitCode ?? child.signalCode})`);
    }
};

// A method call on the desktop's bus: the first value of its reply.
async function busCall(desktop, destination, objectPath, method, ...args) {
    const { stdout } = await run("gdbus", [
        "call", "--session", "--timeout", "5", "--dest", destination, "--object-path", objectPath,
        "--method", method, ...args], { env: desktop.rootEnv });
    return parseGVariant(stdout.trim())[0];
}

const nameOwned = (desktop, name) => busCall(desktop, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner", name);

// Starts the desktop; `name` names its logs among the artefacts. A component that does not
// come up fails the start: a desktop without it would prove nothing.
export async function startDesktop(name) {
    const work = mkdtempSync(path.join(tmpdir(), "veydra-wayland-"));
    chmodSync(work, 0o711);
    const desktop = { work, children: [] };
    try {
        const runtime = ownedDirectory(path.join(work, "runtime"));
        const home = ownedDirectory(path.join(work, "home"));
        ownedDirectory(path.join(work, "pids"));
        writeFileSync(path.join(work, "bus.conf"), userBusConfig);
        writeFileSync(path.join(work, "launch"), launcher, { mode: 0o755 });
        writeFileSync(path.join(work, "sway.conf"), swayConfig(work));
        writeFileSync(path.join(work, "dunstrc"), dunstConfig);
        writeFileSync(path.join(work, "waybar.json"), JSON.stringify(waybarConfig));
        writeFileSync(path.join(work, "waybar.css"), waybarStyle);
        mkdirSync(artifactsDir, { recursive: true });
        const log = (what) => path.join(artifactsDir, `${name}-${what}.log`);

        const socket = path.join(runtime, "bus");
        desktop.busAddress = `unix:path=${socket}`;
        const bus = spawnAsUser(["dbus-daemon", `--config-file=${path.join(work, "bus.conf")}`,
                                 "--nofork", "--nopidfile", `--address=${desktop.busAddress}`],
                                { PATH: process.env.PATH }, log("bus"));
        desktop.children.push(bus);
        await poll("the desktop's session bus", () => {
            alive(bus, "dbus-daemon");
            return existsSync(socket);
        });
        desktop.rootEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: desktop.busAddress };

        desktop.runtime = runtime;
        desktop.log = log;
        const userEnv = desktop.userEnv = {
            PATH: "/usr/local/bin:/usr/bin:/bin", HOME: home, USER: user, LOGNAME: user,
            XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: desktop.busAddress,
            NO_AT_BRIDGE: "1",
        };
        const sway = spawnAsUser(["sway", "-c", path.join(work, "sway.conf")], {
            ...userEnv, WLR_BACKENDS: "headless", WLR_RENDERER: "pixman",
            WLR_LIBINPUT_NO_DEVICES: "1",
        }, log("sway"));
        desktop.children.push(sway);
        const socketNamed = (pattern) => readdirSync(runtime).find((file) => pattern.test(file));
        const swaySocket = (what, pattern) => poll(what, () => {
            alive(sway, "sway");
            return socketNamed(pattern);
        });
        desktop.display = await swaySocket("sway's Wayland socket", /^wayland-\d+$/);
        desktop.swaySocket = path.join(runtime, await swaySocket("sway's IPC socket",
                                                                 /^sway-ipc\..*\.sock$/));
        await poll("sway's output", async () => {
            alive(sway, "sway");
            return (await swaymsg(desktop, "-t", "get_outputs")).some((o) => o.active);
        });

        for (const [client, busName] of [["waybar", "org.kde.StatusNotifierWatcher"],
                                         ["dunst", "org.freedesktop.Notifications"]]) {
            const pidFile = path.join(work, "pids", client);
            await poll(`${client} on the session bus (${busName})`, async () => {
                alive(sway, "sway");
                if (!desktop[client] && existsSync(pidFile)) {
                    const pid = Number(readFileSync(pidFile, "utf8"));
                    if (pid > 0) desktop[client] = pid;
                }
                if (desktop[client] && !isRunning(desktop[client])) {
                    throw new Error(`${client} ended: see ${log("sway")}`);
                }
                return desktop[client] && nameOwned(desktop, busName);
            }, { timeout: 20000 });
        }
        return desktop;
    } catch (error) {
        await stopDesktop(desktop);
        throw error;
    }
}

async function stopPid(pid) {
    if (!pid || !isRunning(pid)) return;
    process.kill(pid, "SIGTERM");
    try {
        await waitForExit(pid, 5000);
    } catch {
        if (isRunning(pid)) process.kill(pid, "SIGKILL");
    }
}

// waybar, the tray host, gone from the desktop, as at a login before the panel is up.
export async function stopTrayHost(desktop) {
    await stopPid(desktop.waybar);
    desktop.waybar = undefined;
    await poll("waybar's watcher gone from the bus", async () =>
        !(await nameOwned(desktop, "org.kde.StatusNotifierWatcher")));
}

// waybar started again, as the panel coming up late; answers once its watcher is on the bus.
export async function startTrayHost(desktop) {
    const { work } = desktop;
    const waybar = spawnAsUser(["waybar", "-c", path.join(work, "waybar.json"),
                                "-s", path.join(work, "waybar.css")],
                               { ...desktop.userEnv, WAYLAND_DISPLAY: desktop.display },
                               desktop.log("waybar"));
    desktop.waybar = waybar.pid;
    await poll("waybar's watcher on the bus", async () => {
        alive(waybar, "waybar");
        return nameOwned(desktop, "org.kde.StatusNotifierWatcher");
    }, { timeout: 20000 });
}

// The clients first, then sway, then the bus.
export async function stopDesktop(desktop) {
    if (!desktop) return;
    await stopPid(desktop.waybar);
    await stopPid(desktop.dunst);
    for (const child of desktop.children.toReversed()) await stopPid(child.pid);
    rmSync(desktop.work, { recursive: true, force: true });
}

// The environment a program gets on this desktop, as the arguments of `env` after
// scripts/as-user: the desktop's runtime directory (as a session would give it, where WebKit's
// sandbox finds the compositor's socket), Wayland only, no X display.
export const sessionEnv = (desktop) => [
    "env", "-u", "DISPLAY", `XDG_RUNTIME_DIR=${desktop.runtime}`,
    `WAYLAND_DISPLAY=${desktop.display}`, "GDK_BACKEND=wayland",
];

// sway's IPC through swaymsg: its JSON reply.
export async function swaymsg(desktop, ...args) {
    const { stdout } = await run("swaymsg", ["-s", desktop.swaySocket, "-r", ...args]);
    return JSON.parse(stdout);
}

// The windows of the process `pid` in sway's tree, each as {visible, rect}.
export async function windowsOf(desktop, pid) {
    const found = [];
    const walk = (node) => {
        if (node.pid === pid) found.push({ visible: node.visible, rect: node.rect });
        for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
    };
    walk(await swaymsg(desktop, "-t", "get_tree"));
    return found;
}

// A grim screenshot of the output, or of `region` ({x, y, width, height}), kept among the
// artefacts as `<name>.png`; answers its path.
export async function grab(desktop, name, region) {
    const file = path.join(artifactsDir, `${name}.png`);
    const geometry = region ? ["-g", `${region.x},${region.y} ${region.width}x${region.height}`]
                            : [];
    const display = path.join(desktop.runtime, desktop.display);
    await run("grim", [...geometry, file], { env: { ...process.env, WAYLAND_DISPLAY: display } });
    return file;
}

// How many pixels of the picture `file` are within `fuzz` of `colour`.
export async function pixelsOf(file, colour, fuzz = "10%") {
    const { stdout } = await run("convert", [
        file, "-alpha", "off", "-fuzz", fuzz, "-fill", "black", "+opaque", colour,
        "-fill", "white", "-opaque", colour, "-format", "%[fx:round(mean*w*h)]", "info:"]);
    return Number(stdout);
}

// The items registered with the tray's watcher (waybar): "busname/path" strings.
export const registeredTrayItems = (desktop) => busCall(
    desktop, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
    "RegisteredStatusNotifierItems");

// How many notifications dunst shows now.
export async function notificationsShown(desktop) {
    const { stdout } = await run("dunstctl", ["count", "displayed"], { env: desktop.rootEnv });
    return Number(stdout);
}

// dunst's history (the notifications it has shown and closed), newest first, each as
// {appname, summary, body}.
export async function notificationHistory(desktop) {
    const { stdout } = await run("dunstctl", ["history"], { env: desktop.rootEnv });
    const [entries] = JSON.parse(stdout).data;
    return entries.map((entry) => ({
        appname: entry.appname.data, summary: entry.summary.data, body: entry.body.data,
    }));
}
