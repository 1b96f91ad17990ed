// The accessibility stack of a desktop session, for a program run as the normal user: the
// accessibility bus (at-spi2-core's bus launcher on the user's session bus, the registry on the
// bus it starts) and a screen reader's client on it (lib/screen_reader.py, pyatspi), run as
// that user as a screen reader is. A part that does not come up fails the start.

import { execFile, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { poll } from "./poll.mjs";
import { processTree } from "./processes.mjs";
import { asUser } from "./user.mjs";
import { isRunning, waitForExit } from "./webdriver.mjs";

const run = promisify(execFile);

const launcherPath = "/usr/libexec/at-spi-bus-launcher";
const registryName = "org.a11y.atspi.Registry";
const clientPath = fileURLToPath(new URL("./screen_reader.py", import.meta.url));
// Debian's Python, where python3-pyatspi is, whatever python3 comes first in the PATH.
const python = "/usr/bin/python3";

// A method call on the bus at `address`: gdbus's printed reply.
async function busCall(address, destination, objectPath, method, ...args) {
    const { stdout } = await run("gdbus", [
        "call", "--address", address, "--timeout", "5", "--dest", destination,
        "--object-path", objectPath, "--method", method, ...args]);
    return stdout.trim();
}

const nameOwned = async (address, name) => (await busCall(
    address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner", name)) === "(true,)";

// Starts the accessibility bus for the session whose bus is `sessionBus` (the user's, which
// root may use) and whose runtime directory, where the bus's socket goes, is `runtime`; `log`
// takes the components' output. No DISPLAY: the launcher would note the bus on the X server's
// root window, which every test's program shares; clients ask the session bus instead.
// Resolves to {launcher, address, env}, `env` being what a client of the session needs.
export async function startAccessibilityBus({ sessionBus, runtime, home, log }) {
    const env = { PATH: "/usr/bin:/bin", HOME: home, XDG_RUNTIME_DIR: runtime,
                  DBUS_SESSION_BUS_ADDRESS: sessionBus };
    const launcher = spawn(asUser[0], [...asUser.slice(1), launcherPath, "--launch-immediately"],
                           { env, stdio: ["ignore", log, log] });
    const bus = { launcher, env };
    try {
        const alive = () => {
            if (launcher.exitCode !== null || launcher.signalCode !== null) {
                throw new Error(`at-spi-bus-launcher ended (${launcher.exitCode ?? launcher.signalCode})`);
            }
        };
        await poll("org.a11y.Bus on the session bus", async () => {
            alive();
            return nameOwned(sessionBus, "org.a11y.Bus");
        });
        const reply = await busCall(sessionBus, "org.a11y.Bus", "/org/a11y/bus",
                                    "org.a11y.Bus.GetAddress");
        bus.address = /^\('(.+)',\)$/.exec(reply)?.[1];
        if (!bus.address) throw new Error(`org.a11y.Bus gave no address: ${reply}`);
        // The registry is started on the accessibility bus by its first client; here, so that
        // a registry that cannot start fails the start rather than the first question.
        await busCall(bus.address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.StartServiceByName", registryName, "0");
        await poll("the accessibility registry", async () => {
            alive();
            return nameOwned(bus.address, registryName);
        });
        return bus;
    } catch (error) {
        await stopAccessibilityBus(bus);
        throw error;
    }
}

// The launcher's processes (the accessibility bus's dbus-daemon, the registry it started), then
// the launcher itself, by PID.
export async function stopAccessibilityBus(bus) {
    if (!bus) return;
    for (const { pid } of processTree(bus.launcher.pid).toReversed()) {
        if (!isRunning(pid)) continue;
        process.kill(pid, "SIGTERM");
        await waitForExit(pid, 5000).catch(() => isRunning(pid) && process.kill(pid, "SIGKILL"));
    }
}

// The client's command line, for the application of process `pid` when given.
const client = (pid, args) =>
    [...asUser, python, clientPath, ...(pid ? ["--pid", String(pid)] : []), ...args];

// Runs a command of the screen reader's client (lib/screen_reader.py) against the program of
// process `pid`, as the session's user: its JSON answer; its failure as an error.
export async function screenReader(bus, pid, ...args) {
    const [command, ...rest] = client(pid, args);
    try {
        const { stdout } = await run(command, rest, { env: bus.env, timeout: 60000 });
        return JSON.parse(stdout);
    } catch (error) {
        let said;
        try {
            said = JSON.parse(error.stdout).error;
        } catch {
            said = `${error.message}\n${error.stderr ?? ""}`;
        }
        throw new Error(`screen reader ${args.join(" ")}: ${said}`);
    }
}

// Listens as a screen reader does, from before the program starts (a program learns of a
// listener registered later only after a moment, and may say things meanwhile): `events`
// fills with the changes the program (veydra-app) makes, each {event, said, source}, until
// `stopListening`. Resolves once the listeners are registered.
export async function startListening(bus) {
    const [command, ...rest] = client(null, ["listen"]);
    const child = spawn(command, rest, { env: bus.env, stdio: ["ignore", "pipe", "inherit"] });
    const listener = { child, events: [] };
    let listening;
    const ready = new Promise((resolve) => {
        listening = resolve;
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
        const value = JSON.parse(line);
        if (value.listening) listening();
        else listener.events.push(value);
    });
    child.once("close", () => listening());
    await ready;
    if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`the screen reader's listener ended (${child.exitCode ?? child.signalCode})`);
    }
    return listener;
}

export async function stopListening(listener) {
    if (!listener || !isRunning(listener.child.pid)) return;
    listener.child.kill("SIGTERM");
    await waitForExit(listener.child.pid);
}

// What the live regions of `politeness` ("polite", "assertive") said in `events`, in order.
export const spokenInLiveRegions = (events, politeness) => events
    .filter((change) => change.live && change.source.attributes["container-live"] === politeness)
    .map((change) => change.said);
