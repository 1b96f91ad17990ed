// The normal user that scripts/as-user runs programs as: the one who called sudo, else
// "nobody". Tests that run the program as that user give it a session bus of that user, which
// root may use too, to read the program's tray and notifications there.

import { execFileSync } from "node:child_process";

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
