// The normal user that scripts/as-user runs programs as: the one who called sudo, else
// "nobody". Tests that run the program as that user give it a session bus of that user, which
// root may use too, to read the program's tray and notifications there.

import { execFileSync, spawn } from "node:child_process";
import { chownSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { poll } from "./poll.mjs";
import { isRunning, waitForExit } from "./webdriver.mjs";

export const user = process.env.SUDO_USER && process.env.SUDO_USER !== "root"
    ? process.env.SUDO_USER : "nobody";
export const uid = Number(execFileSync("id", ["-u", user], { encoding: "utf8" }));
export const gid = Number(execFileSync("id", ["-g", user], { encoding: "utf8" }));

// dbus-daemon's configuration for such a bus: the session's, open to root as well.
export const userBusConfig = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
`;

// The command line that runs what follows it as that user, as scripts/as-user would but
// without its session: for the desktop's own processes, which the tests start and end.
export const asUser = ["setpriv", `--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--"];

// Starts such a bus, its socket and configuration in `directory` (root's, which the user may
// enter); resolves to {child, address} once it listens.
export async function startUserBus(directory) {
    const socketDirectory = path.join(directory, "user-bus");
    mkdirSync(socketDirectory, { mode: 0o700 });
    chownSync(socketDirectory, uid, gid);
    const config = path.join(directory, "user-bus.conf");
    writeFileSync(config, userBusConfig);
    const socket = path.join(socketDirectory, "socket");
    const child = spawn(asUser[0], [...asUser.slice(1), "dbus-daemon", `--config-file=${config}`,
                                     "--nofork", "--nopidfile", `--address=unix:path=${socket}`],
                        { stdio: ["ignore", "ignore", "inherit"] });
    await poll("the user's session bus", () => {
        if (child.exitCode !== null) throw new Error(`dbus-daemon ended with ${child.exitCode}`);
        return existsSync(socket);
    });
    return { child, address: `unix:path=${socket}` };
}

export async function stopUserBus(bus) {
    if (!bus || !isRunning(bus.child.pid)) return;
    bus.child.kill("SIGTERM");
    await waitForExit(bus.child.pid);
}
