// The USB link to the box as scripts/with-box makes it, host0 here and box0 in the box's
// namespace, unplugged (the veth pair deleted) and plugged in again as on a desk.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);
const boxNamespace = process.env.VEYDRA_BOX_NS;

export const unplug = () => run("ip", ["link", "del", "host0"]);

export async function plugIn() {
    await run("ip", ["link", "add", "host0", "type", "veth", "peer", "name", "box0",
                     "netns", boxNamespace]);
    await run("ip", ["-n", boxNamespace, "addr", "add", "192.168.100.1/24", "dev", "box0"]);
    await run("ip", ["-n", boxNamespace, "link", "set", "box0", "up"]);
    await run("ip", ["addr", "add", "192.168.100.2/24", "dev", "host0"]);
    await run("ip", ["link", "set", "host0", "up"]);
}

export const linkPresent = () => run("ip", ["link", "show", "host0"]).then(() => true, () => false);
