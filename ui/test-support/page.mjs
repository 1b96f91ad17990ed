// The real page in a jsdom window: the document as shipped, the script as esbuild bundles it
// (its start-up sequence included), a back end answering through a fake of WebKit's
// script-message handler, and a clock the test moves by hand.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { format } from "node:util";

import * as esbuild from "esbuild";
import { JSDOM, VirtualConsole } from "jsdom";

const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");

// The page's script, with its modules handed to the test as `window.veydraPage`.
const entry = `
import "./src/main";
export * as backend from "./src/backend";
export * as bridges from "./src/bridges";
export * as contract from "./src/contract";
export * as dashboard from "./src/screens/dashboard";
export * as dom from "./src/dom";
export * as errors from "./src/errors";
export * as i18n from "./src/i18n";
export { en } from "./src/i18n/en";
export { fr } from "./src/i18n/fr";
export * as settings from "./src/screens/settings";
export * as setup from "./src/screens/setup";
export * as shell from "./src/shell";
export * as protection from "./src/protection";
export { page } from "./src/state";
export * as waiting from "./src/screens/waiting";
`;

let bundle;
let documentHtml;

async function sources() {
    if (!bundle) {
        const built = await esbuild.build({
            stdin: { contents: entry, resolveDir: uiDir, loader: "ts", sourcefile: "test-entry.ts" },
            bundle: true,
            format: "iife",
            globalName: "veydraPage",
            footer: { js: "window.veydraPage = veydraPage;" },
            target: "es2022",
            write: false,
            logLevel: "warning",
        });
        bundle = built.outputFiles[0].text;
        documentHtml = (await readFile(path.join(uiDir, "index.html"), "utf8"))
            .replace(/<script[^>]*><\/script>/, "")
            .replace(/<link rel="stylesheet"[^>]*>/, "");
    }
    return { bundle, documentHtml };
}

// Timers the test runs by hand: `tick(ms)` moves time on, running what falls due in order and
// letting the promises each one settles run before the next.
function installClock(window) {
    let now = 0;
    let nextId = 1;
    const timers = new Map();
    window.setTimeout = (callback, ms = 0, ...args) => {
        const id = nextId++;
        timers.set(id, { at: now + Math.max(0, ms), callback: () => callback(...args) });
        return id;
    };
    window.clearTimeout = (id) => timers.delete(id);
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    return {
        get now() {
            return now;
        },
        async tick(ms) {
            const end = now + ms;
            await settle();
            for (;;) {
                let due = null;
                for (const [id, timer] of timers) {
                    if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
                }
                if (!due) break;
                timers.delete(due[0]);
                now = due[1].at;
                due[1].callback();
                await settle();
            }
            now = end;
            await settle();
        },
    };
}

// What the page says is wrong: each `console.error` and each exception a handler let escape
// (jsdom reports those instead of throwing them into the test). A page's promise rejected
// without a handler already fails the test through node's test runner.
function recordErrors() {
    const errors = [];
    const virtualConsole = new VirtualConsole();
    virtualConsole.on("error", (...args) => errors.push(format(...args)));
    virtualConsole.on("jsdomError", (error) => {
        if (error.type === "unhandled-exception") {
            errors.push(`uncaught ${error.cause?.stack ?? error.message}`);
        }
    });
    return { virtualConsole, errors };
}

// A page whose back end answers each command with `commands[name](args)`: a value, or a
// thrown value that becomes the command's error, as the back end sends a refusal (`refusal`
// makes one). Unknown commands fail as the real bridge's do. `storage` fills local storage before the script runs. `fragment` is the page address's,
// as the window may load it ("settings").
//
// Whatever the page reports as an error fails the test when the page is closed, unless the
// test took it first with `takeErrors()`, which hands over what was reported since its last
// call, so that the test can say which errors it expected.
export async function loadPage({ commands = {}, storage = {}, platform = "Linux x86_64",
                                 fragment = "" } = {}) {
    const { bundle, documentHtml } = await sources();
    const { virtualConsole, errors } = recordErrors();
    const dom = new JSDOM(documentHtml, {
        runScripts: "outside-only",
        url: `https://page.test/index.html${fragment ? `#${fragment}` : ""}`,
        pretendToBeVisual: true,
        virtualConsole,
    });
    const { window } = dom;
    Object.defineProperty(window.navigator, "platform", { value: platform });
    for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
    const clock = installClock(window);
    const calls = [];
    const subscriptions = new Map();
    let nextSubscription = 1;
    const table = {
        get_status: () => {
            throw refusal("box_not_connected");
        },
        is_kill_switch_enabled: () => false,
        get_kill_switch_state: () => ({ enabled: false, ipv6_covered: true, removed: false }),
        set_language: () => null,
        "notifications.notify": () => 1,
        "updater.check": () => null,
        ...commands,
    };
    const answer = async ({ command, args }) => {
        if (command === "events.listen") {
            const id = nextSubscription++;
            subscriptions.set(id, args.event);
            return id;
        }
        if (command === "events.unlisten") {
            subscriptions.delete(args.id);
            return null;
        }
        calls.push({ command, args });
        const handler = table[command];
        if (!handler) throw refusal("unknown_command", `Command ${command} not found`);
        return (await handler(args)) ?? null;
    };
    window.webkit = {
        messageHandlers: {
            veydra: {
                postMessage(text) {
                    assert.equal(typeof text, "string");
                    return new window.Promise((resolve, reject) => {
                        answer(JSON.parse(text)).then(
                            (value) => resolve(JSON.stringify(value)),
                            (error) => reject(new window.Error(JSON.stringify(error))));
                    });
                },
            },
        },
    };
    window.eval(bundle);
    const emit = (event, payload = null) => {
        for (const [id, name] of subscriptions) {
            if (name === event) {
                window.eval(`window.__veydraEvents.dispatch(${JSON.stringify(event)}, ${id}, ` +
                            `${JSON.stringify(payload)})`);
            }
        }
    };
    const view = {
        window,
        document: window.document,
        modules: window.veydraPage,
        clock,
        calls,
        // The commands sent so far, by name.
        sent: () => calls.map((call) => call.command),
        emit,
        subscribedTo: (event) => [...subscriptions.values()].includes(event),
        // Lets the page's pending promises and bridge answers run.
        settle: () => clock.tick(0),
        byId: (id) => window.document.getElementById(id),
        text: (id) => window.document.getElementById(id)?.textContent.trim(),
        click: (element) => element.dispatchEvent(new window.MouseEvent("click", { bubbles: true })),
        key: (key, target = window.document.activeElement ?? window.document.body) =>
            target.dispatchEvent(new window.KeyboardEvent("keydown", { key, bubbles: true })),
        takeErrors: () => errors.splice(0),
        // Lets what the test started finish, so that its errors are seen, then closes.
        async close() {
            await clock.tick(0);
            window.close();
            const untaken = errors.splice(0);
            assert.deepEqual(untaken, [], "the page reported errors the test did not expect");
        },
    };
    await view.settle();
    return view;
}

// A refusal as the back end sends it: a code of the contract, the back end's own account, and
// for a box refusal (`box`) the box's status, code and message.
export function refusal(code, text = `refused: ${code}`, box = {}) {
    return { code, text, ...box };
}

// A page value as a value of the test's own realm, for deep comparisons.
export const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// A complete status of a set-up, protected box; `changes` override members.
export function status(changes = {}) {
    return {
        tor_bootstrap: 100,
        wifi_connected: true,
        wifi_ssid: "HomeNet",
        bridges_count: 2,
        noise_active: true,
        jitter_active: true,
        led_color: "green",
        uptime_seconds: 7500,
        setup_done: true,
        paused: false,
        local_ip: "192.168.1.20",
        pi_update_available: false,
        pi_update_version: null,
        ...changes,
    };
}
