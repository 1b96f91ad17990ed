// The simulated box: its control interface, reached inside the box's namespace, and its own
// HTTP interface at the box's address, reached from the tests' namespace over the veth pair
// that scripts/with-box made.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { poll } from "./poll.mjs";

const run = promisify(execFile);

const boxNamespace = process.env.VEYDRA_BOX_NS;
export const boxUrl = process.env.VEYDRA_BOX_URL;
if (!boxNamespace || boxUrl !== "http://192.168.100.1:4430") {
    throw new Error("no simulated box: run the tests through tests/e2e/run");
}

// A request to the control interface; a body makes it a POST. Answers the parsed reply; a
// refusal fails with the simulator's explanation.
export async function control(route, body) {
    const args = ["netns", "exec", boxNamespace, "curl", "-sS", "--fail-with-body",
                  "--max-time", "10"];
    if (body !== undefined) args.push("-d", JSON.stringify(body));
    args.push(`http://127.0.0.1:4431${route}`);
    try {
        return JSON.parse((await run("ip", args)).stdout);
    } catch (error) {
        throw new Error(`control ${route}: ${error.stdout || error.message}`);
    }
}

// Puts the box back as the tests expect it: no faults, its own status events, not paused.
export async function restoreBox() {
    await control("/control/clear", {});
    await control("/control/status", { paused: false });
}

// The status of the box the simulator starts as (--state ready), Tor bootstrapped: set up,
// on the network "HomeNet", two bridges, not paused, no update offered.
export const readyStatus = Object.freeze({
    tor_bootstrap: 100, wifi_connected: true, wifi_ssid: "HomeNet", bridges_count: 2,
    noise_active: true, jitter_active: true, led_color: "green", setup_done: true,
    paused: false, local_ip: "192.168.1.57", pi_update_available: false, pi_update_version: null,
});

// Puts the box back as it was at the start of the run, whatever happened to it before: up
// again after a restart, no faults, its own stream settings, the ready status.
export async function resetBox() {
    await poll("the box to be up", async () => !(await control("/control")).down,
               { timeout: 20000 });
    await control("/control/clear", {});
    await control("/control/status", readyStatus);
}

// A POST with an empty JSON object to the box's own interface, as the program sends it.
export async function boxPost(route) {
    const response = await fetch(boxUrl + route, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
        signal: AbortSignal.timeout(10000),
    });
    if (!response.ok) throw new Error(`POST ${route}: HTTP ${response.status}`);
    return response.json();
}
