// The compiled transport module in a real DOM, against a fake of WebKit's script-message
// handler that answers as WebKit does: a Promise of the reply text, or a rejection with the
// page's own Error whose message is the back end's refusal as JSON text.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import * as esbuild from "esbuild";
import { JSDOM } from "jsdom";

const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
let bundleDir;
let bundle;

before(async () => {
    bundleDir = await mkdtemp(path.join(tmpdir(), "veydra-bridge-test-"));
    const outfile = path.join(bundleDir, "bridge.js");
    await esbuild.build({
        entryPoints: [path.join(uiDir, "src", "bridge.ts")],
        bundle: true,
        format: "iife",
        // The bundle is strict code, whose top-level names stay inside an eval: hand the
        // module's exports to the page explicitly.
        globalName: "veydraBridge",
        footer: { js: "window.veydraBridge = veydraBridge;" },
        target: "es2022",
        outfile,
        logLevel: "warning",
    });
    bundle = await readFile(outfile, "utf8");
});

after(() => rm(bundleDir, { recursive: true, force: true }));

// A fresh page with the module loaded and a back end behind the fake handler. `answer`
// gets each decoded message and returns {reply} or {error}, both JSON texts.
function page(answer) {
    const dom = new JSDOM("<!DOCTYPE html><body></body>", { runScripts: "outside-only" });
    const { window } = dom;
    const sent = [];
    window.webkit = {
        messageHandlers: {
            veydra: {
                postMessage(text) {
                    assert.equal(typeof text, "string");
                    const message = JSON.parse(text);
                    sent.push(message);
                    const { reply, error } = answer(message);
                    return error === undefined
                        ? window.Promise.resolve(reply)
                        : window.Promise.reject(new window.Error(error));
                },
            },
        },
    };
    window.eval(bundle);
    return { window, sent, bridge: window.veydraBridge };
}

// A back end that keeps event subscriptions as the real one does and delivers an event by
// running a script with JSON literals, as its web view's script evaluation does.
function eventBackend({ afterListen = () => {} } = {}) {
    const subscriptions = new Map();
    let nextId = 1;
    const view = page(({ command, args }) => {
        if (command === "events.listen") {
            const id = nextId++;
            subscriptions.set(id, args.event);
            afterListen(id);
            return { reply: JSON.stringify(id) };
        }
        if (command === "events.unlisten") {
            subscriptions.delete(args.id);
            return { reply: "null" };
        }
        return { error: JSON.stringify({ code: "unknown_command", text: `unknown command ${command}` }) };
    });
    const dispatch = (event, id, payload) =>
        view.window.eval(
            `window.__veydraEvents.dispatch(${JSON.stringify(event)}, ${id}, ${JSON.stringify(payload)})`,
        );
    const emit = (event, payload) => {
        for (const [id, name] of subscriptions) if (name === event) dispatch(event, id, payload);
    };
    return { ...view, subscriptions, dispatch, emit };
}

// A page value as a value of the test's own realm, so that strict comparison looks at the
// content and not at which realm's Object made it.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

// The value a promise was rejected with; fails the test when it resolves.
async function rejection(promise) {
    try {
        await promise;
    } catch (value) {
        return plain(value);
    }
    assert.fail("expected a rejection");
}

describe("invoke", () => {
    test("sends the command and its arguments as JSON text and resolves with the parsed reply", async () => {
        const status = { setup_done: true, tor_bootstrap: 100, wifi_ssid: "Café «5G»" };
        const { bridge, sent } = page(() => ({ reply: JSON.stringify(status) }));

        assert.deepEqual(plain(await bridge.invoke("get_status")), status);
        await bridge.invoke("opener.open_url", { url: "https://example.org/" });
        assert.deepEqual(sent, [
            { command: "get_status", args: {} },
            { command: "opener.open_url", args: { url: "https://example.org/" } },
        ]);
    });

    test("rejects with the refusal the error holds, or an internal one keeping an unreadable error", async () => {
        const boxRefusal = {
            code: "box_refused",
            text: 'POST /api/wifi HTTP 400: {"error":"wifi_timeout","message":"slow"}',
            status: 400,
            box_error: "wifi_timeout",
            box_message: "slow",
        };
        const cases = [
            { name: "a box refusal, every member kept", message: JSON.stringify(boxRefusal), expected: boxRefusal },
            {
                name: "a refusal of this computer",
                message: '{"code":"authorization_dismissed","text":"Authorization to change the firewall was dismissed"}',
                expected: { code: "authorization_dismissed", text: "Authorization to change the firewall was dismissed" },
            },
            {
                name: "members of the wrong type left out",
                message: '{"code":"box_refused","text":"t","status":"400","box_error":7,"box_message":null}',
                expected: { code: "box_refused", text: "t" },
            },
            {
                name: "a refusal without its text keeps the whole message",
                message: '{"code":"box_timeout"}',
                expected: { code: "box_timeout", text: '{"code":"box_timeout"}' },
            },
            {
                name: "a code outside the contract",
                message: '{"code":"busy","text":"t"}',
                expected: { code: "internal", text: '{"code":"busy","text":"t"}' },
            },
            {
                name: "a name of Object's prototype as code",
                message: '{"code":"constructor","text":"t"}',
                expected: { code: "internal", text: '{"code":"constructor","text":"t"}' },
            },
            { name: "a JSON string", message: '"Box non connectée"', expected: { code: "internal", text: '"Box non connectée"' } },
            { name: "JSON null", message: "null", expected: { code: "internal", text: "null" } },
            {
                name: "text that is not JSON",
                message: "POST /api/pause HTTP 500: <b>oops</b>",
                expected: { code: "internal", text: "POST /api/pause HTTP 500: <b>oops</b>" },
            },
            { name: "an empty message", message: "", expected: { code: "internal", text: "" } },
        ];
        for (const { name, message, expected } of cases) {
            const { bridge } = page(() => ({ error: message }));
            assert.deepEqual(await rejection(bridge.invoke("pause_box")), expected, name);
        }
    });

    test("rejects with an internal refusal when the reply is not JSON", async () => {
        const { bridge } = page(() => ({ reply: "not json" }));
        assert.deepEqual(await rejection(bridge.invoke("get_status")),
                         { code: "internal", text: "Unreadable reply to get_status" });
    });

    test("rejects with an internal refusal outside the application's web view", async () => {
        const dom = new JSDOM("<!DOCTYPE html>", { runScripts: "outside-only" });
        dom.window.eval(bundle);
        assert.deepEqual(await rejection(dom.window.veydraBridge.invoke("get_status")),
                         { code: "internal", text: "Back end unavailable" });
    });
});

describe("listen", () => {
    test("delivers events to the handler until it unlistens", async () => {
        const { bridge, sent, subscriptions, dispatch, emit } = eventBackend();
        const seen = [];
        const unlisten = await bridge.listen("status-updated", (event) => seen.push(plain(event)));

        assert.deepEqual(sent, [{ command: "events.listen", args: { event: "status-updated" } }]);
        const status = { paused: true, wifi_ssid: "</script>\"'\u2028" };
        emit("status-updated", status);
        emit("box-connected", null);
        assert.deepEqual(seen, [{ event: "status-updated", id: 1, payload: status }]);

        await unlisten();
        assert.deepEqual(sent.at(-1), { command: "events.unlisten", args: { id: 1 } });
        assert.equal(subscriptions.size, 0);
        // An event already on its way when the subscription ended is dropped.
        dispatch("status-updated", 1, status);
        assert.equal(seen.length, 1);
    });

    test("keeps two subscriptions to one event apart", async () => {
        const { bridge, emit } = eventBackend();
        const first = [];
        const second = [];
        const unlistenFirst = await bridge.listen("box-disconnected", (e) => first.push(e.id));
        await bridge.listen("box-disconnected", (e) => second.push(e.id));

        emit("box-disconnected", null);
        await unlistenFirst();
        emit("box-disconnected", null);

        assert.deepEqual(first, [1]);
        assert.deepEqual(second, [2, 2]);
    });

    test("does not miss an event sent right after the subscription's reply", async () => {
        let view;
        view = eventBackend({
            afterListen: (id) => setImmediate(() => view.dispatch("box-connected", id, null)),
        });
        const seen = [];
        await view.bridge.listen("box-connected", (event) => seen.push(plain(event)));
        await new Promise((resolve) => setImmediate(resolve));
        assert.deepEqual(seen, [{ event: "box-connected", id: 1, payload: null }]);
    });
});
