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

// For what must not happen, which nothing announces will never happen: `probe` is asked every
// `interval` ms until the time `until` (as Date.now() counts) and must answer true each time.
// Fails at the first answer that is not, so a fault shows as soon as it happens.
export async function holds(what, probe, { until, interval = 250 }) {
    for (;;) {
        if (!(await probe())) {
            throw new Error(`${what} no longer held, ${until - Date.now()} ms before the end`);
        }
        const left = until - Date.now();
        if (left <= 0) return;
        await sleep(Math.min(interval, left));
    }
}
