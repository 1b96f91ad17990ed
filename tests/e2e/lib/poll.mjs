// Waiting for something to become true, without sleeping as an assertion: the condition is
// asked again every `interval` ms until it answers or `timeout` ms have passed.

import { setTimeout as sleep } from "node:timers/promises";

// Calls `probe` until it returns something other than undefined, null or false, and returns
// that. A probe that throws counts as "not yet"; its last error is part of the failure.
export async function poll(what, probe, { timeout = 10000, interval = 100 } = {}) {
    const deadline = Date.now() + timeout;
    let lastError;
    for (;;) {
        try {
            const value = await probe();
            if (value !== undefined && value !== null && value !== false) return value;
            lastError = undefined;
        } catch (error) {
            lastError = error;
        }
        if (Date.now() >= deadline) {
            const cause = lastError ? `: ${lastError.message ?? lastError}` : "";
            throw new Error(`timed out after ${timeout} ms waiting for ${what}${cause}`);
        }
        await sleep(interval);
    }
}
