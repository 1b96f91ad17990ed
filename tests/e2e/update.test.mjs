// The self-update as the page reaches it: the check, then a download and install whose
// progress the page follows, and the restart into the installed version. The program under
// test is the build with update settings of its own (tests/e2e/CMakeLists.txt): its update
// server runs here, on the tests' loopback, with a certificate from a test authority, and the
// packages are signed here with the build's minisign key.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
    chmodSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from "node:fs";
import { createServer } from "node:https";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { invoke, recordEvents } from "./lib/page.mjs";
import { poll } from "./lib/poll.mjs";
import { openSettings, textOf, waitForScreen, waitForText } from "./lib/screen.mjs";
import { closeApp, Driver, isRunning, openApp, waitForExit } from "./lib/webdriver.mjs";

const run = promisify(execFile);
const build = JSON.parse(readFileSync(process.env.VEYDRA_UPDATE_E2E, "utf8"));
const fixture = (name) => path.join(build.fixtures, name);
const endpoint = new URL(build.endpoint);
// The version the program runs as: the package's, from the latest entry of its changelog
// ("name (version) distribution; ..."), without an epoch or a Debian revision.
const packageVersion = readFileSync(new URL("../../debian/changelog", import.meta.url), "utf8")
    .match(/^\S+ \((?:\d+:)?([^)\s]+?)(?:-[^-)\s]+)?\)/)[1];

// The installed program the update replaces: an application image in the user's home.
const installDir = path.join(process.env.HOME, "Applications");
const appImage = path.join(installDir, "Veydra.AppImage");
const installedMode = 0o750;
// What the new version writes when it starts: its name, then its arguments, one per line;
// and its open file descriptors.
const startedFile = path.join(installDir, "started");
const descriptorsFile = path.join(installDir, "descriptors");
// The program the new version becomes once it has noted its start, when this file names one.
const becomesFile = path.join(installDir, "exec");

// Version 1.1.0, for the test: a program that tells how it was started (update_stand_in.cpp).
// The padding after it makes it large enough to arrive in many pieces.
const newVersion = Buffer.concat([readFileSync(build.new_version), Buffer.alloc(256 * 1024)]);

// Signs `bytes` with the build's update key; the signature file, base64-encoded, as release
// descriptions carry it.
async function sign(bytes, name) {
    const file = path.join(installDir, name);
    writeFileSync(file, bytes);
    await run("minisign", ["-S", "-s", fixture("minisign.key"), "-m", file,
                           "-t", "Veydra 1.1.0"]);
    return readFileSync(`${file}.minisig`).toString("base64");
}

// The update server: the release description at the endpoint and the packages it names.
class UpdateServer {
    files = new Map();
    requests = [];

    start() {
        this.server = createServer(
            { key: readFileSync(fixture("server.key")), cert: readFileSync(fixture("server.pem")) },
            (request, response) => this.#answer(request, response));
        return new Promise((resolve, reject) => {
            this.server.once("error", reject);
            this.server.listen(Number(endpoint.port), endpoint.hostname, resolve);
        });
    }

    stop() {
        this.server?.closeAllConnections();
        return new Promise((resolve) => (this.server ? this.server.close(resolve) : resolve()));
    }

    // Offers `bytes` as version 1.1.0 with `signature`.
    offer(bytes, signature) {
        const packagePath = "/Veydra-1.1.0.AppImage";
        this.files.set(packagePath, bytes);
        this.files.set(endpoint.pathname, Buffer.from(JSON.stringify({
            version: "1.1.0",
            notes: "Faster start",
            pub_date: "2026-12-01T10:30:00Z",
            platforms: {
                "linux-x86_64": { url: new URL(packagePath, endpoint).href, signature },
            },
        })));
    }

    #answer(request, response) {
        this.requests.push({ path: request.url, accept: request.headers.accept });
        const body = this.files.get(request.url);
        if (body === undefined) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { "Content-Length": body.length }).end(body);
    }
}

// Checks for the update from the page, then downloads and installs it with its progress on
// `channel`, in one script: the answer and the progress events the page had by then.
function checkAndInstall(session, channel) {
    return session.executeAsync(
        `const [channel, done] = arguments;
         const call = (command, args) => window.webkit.messageHandlers.veydra
             .postMessage(JSON.stringify({ command, args })).then(JSON.parse);
         const log = window.__e2eEvents.log;
         const from = log.length;
         const finished = () => log.slice(from).some((e) => e.event === channel &&
                                                            e.payload.event === "Finished");
         call("updater.check", {})
             .then((update) => call("updater.download_and_install",
                                    { rid: update.rid, channel }))
             .then((value) => ({ ok: true, value }),
                   (error) => ({ ok: false, error: JSON.parse(error.message) }))
             .then((reply) => {
                 const ended = () => {
                     if (reply.ok && !finished()) return setTimeout(ended, 10);
                     done({ reply, events: log.slice(from).filter((e) => e.event === channel) });
                 };
                 ended();
             });`,
        channel);
}

// The progress messages of one download: Started with the package's length, a Progress for
// each piece, the pieces adding up to the package, and Finished last.
function assertProgress(events, size) {
    const payloads = events.map((e) => e.payloadJson);
    assert.equal(payloads[0], JSON.stringify({ event: "Started", data: { contentLength: size } }));
    assert.equal(payloads.at(-1), JSON.stringify({ event: "Finished" }));
    const pieces = events.slice(1, -1).map((e) => e.payload);
    assert.ok(pieces.length > 1, `the package came in ${pieces.length} piece(s)`);
    for (const piece of pieces) {
        assert.deepEqual(Object.keys(piece), ["event", "data"]);
        assert.equal(piece.event, "Progress");
        assert.ok(piece.data.chunkLength > 0);
    }
    assert.equal(pieces.reduce((sum, piece) => sum + piece.data.chunkLength, 0), size);
}

const oldVersion = Buffer.from("#!/bin/sh\necho 'version 1.0.0'\n");
const server = new UpdateServer();
let driver;
let session;

before(async () => {
    await cleanSlate();
    mkdirSync(installDir, { recursive: true });
    writeFileSync(appImage, oldVersion);
    chmodSync(appImage, installedMode);
    await server.start();
    driver = await Driver.start("update", { env: { ...process.env, APPIMAGE: appImage } });
    session = await driver.newSession({ binary: build.app });
    await recordEvents(session, ["update-progress"]);
});
after(async () => {
    await session?.end();
    await driver?.stop();
    await server.stop();
});
afterEach(async (t) => {
    if (isRunning(session.appPid)) await session.screenshot(`update-${t.name}`);
});

describe("self-update from the page", () => {
    it("checks: the newer version, its date and notes, the running version and a handle",
       async () => {
        server.offer(newVersion, await sign(newVersion, "package"));
        const reply = await invoke(session, "updater.check");
        assert.equal(reply.ok, true, reply.text);
        const { rid, ...update } = JSON.parse(reply.text);
        assert.deepEqual(update, {
            version: "1.1.0",
            date: "2026-12-01 10:30:00.0 +00:00:00",
            body: "Faster start",
            current_version: packageVersion,
        });
        assert.equal(typeof rid, "number");
        assert.deepEqual(server.requests.at(-1),
                         { path: endpoint.pathname, accept: "application/json" });
    });

    it("is offered on the settings screen, where a person checks for it", async () => {
        server.offer(newVersion, await sign(newVersion, "package"));
        await openSettings(session);
        await session.click("#btn-check-update");
        await waitForText(session, "#app-update-status", "Nouvelle version disponible (v1.1.0)");
        assert.equal(await textOf(session, "#btn-install-app-update"), "Installer la mise à jour");
        await session.screenshot("update-offered-in-settings");
    });

    it("refuses a package whose signature does not verify; the program stays as it was",
       async () => {
        const tampered = Buffer.from(newVersion);
        tampered[tampered.length - 2] ^= 1;
        server.offer(tampered, await sign(newVersion, "package"));
        const { reply, events } = await checkAndInstall(session, "update-progress");
        assert.equal(reply.ok, false);
        assert.equal(reply.error.code, "update_install_failed");
        assert.match(reply.error.text, /^the update package's signature is not valid: /);
        assertProgress(events, tampered.length);
        assert.deepEqual(readFileSync(appImage), oldVersion);
        assert.equal(statSync(appImage).mode & 0o7777, installedMode);
        assert.ok(isRunning(session.appPid));
    });

    it("downloads, installs and restarts into the new version, the page following along",
       async () => {
        server.offer(newVersion, await sign(newVersion, "package"));
        const { reply, events } = await checkAndInstall(session, "update-progress");
        assert.deepEqual(reply, { ok: true, value: null });
        assertProgress(events, newVersion.length);

        // The new version replaced the program's file, with its mode, and runs in its place
        // with the same arguments and no descriptor of the old one but the standard streams.
        await poll("the new version to start", () => existsSync(startedFile));
        await waitForExit(session.appPid);
        assert.deepEqual(readFileSync(appImage), newVersion);
        assert.equal(statSync(appImage).mode & 0o7777, installedMode);
        assert.deepEqual(readFileSync(startedFile, "utf8").split("\n"),
                         [appImage, "--automation", ""]);
        assert.doesNotMatch(readFileSync(descriptorsFile, "utf8"), /socket:/);
    });
});

// The address of the automation server of the program `pid`: the one its first driver gave it,
// which a restart keeps in the environment.
function automationAddress(pid) {
    const variable = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0")
        .find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="));
    return variable?.slice(variable.indexOf("=") + 1);
}

describe("the kill switch across the restart into an update", () => {
    // Version 1.1.0 as the program itself: the new version above, told to become the program
    // with the same arguments once it has noted its start.
    let updating;
    let restarted;

    // The test turns the switch off through the restarted page. Should it have failed before,
    // its programs are closed, and a start after them clears the switch they left.
    after(async () => {
        rmSync(becomesFile, { force: true });
        await closeApp(restarted ?? {});
        await closeApp(updating ?? {});
        if (!(await anyKillSwitchDrop())) return;
        const cleaner = await openApp("update-killswitch-cleanup");
        try {
            await poll("the switch left behind to be cleared", async () => !(await anyKillSwitchDrop()));
        } finally {
            await closeApp(cleaner);
        }
    });

    it("stays on: the restarted program keeps the rules and shows the switch on", async () => {
        writeFileSync(appImage, oldVersion);
        chmodSync(appImage, installedMode);
        rmSync(startedFile, { force: true });
        writeFileSync(becomesFile, build.app);
        updating = { driver: await Driver.start("update-killswitch",
                                                { env: { ...process.env, APPIMAGE: appImage } }) };
        updating.session = await updating.driver.newSession({ binary: build.app });
        const pid = updating.session.appPid;
        await recordEvents(updating.session, ["update-progress"]);
        assert.equal((await invoke(updating.session, "enable_kill_switch")).ok, true);
        assert.ok(await killSwitchOn());

        server.offer(newVersion, await sign(newVersion, "restarting"));
        const { reply } = await checkAndInstall(updating.session, "update-progress");
        assert.deepEqual(reply, { ok: true, value: null });

        // The same process, now the installed update, has been through its start-up clean-up.
        await poll("the restart into the update", () => existsSync(startedFile));
        const holds = `The kill switch stays on: process ${pid} holds it`;
        await poll("the restarted program's start-up clean-up",
                   () => updating.driver.log().includes(holds));
        assert.ok(await killSwitchOn(), "the kill switch's rules, IPv4 and IPv6");

        restarted = { driver: await Driver.start("update-killswitch-restarted",
                                                 { target: automationAddress(pid) }) };
        restarted.session = await restarted.driver.attachSession(pid);
        assert.equal((await invoke(restarted.session, "is_kill_switch_enabled")).value, true);
        await waitForScreen(restarted.session, "dashboard");
        await waitForText(restarted.session, "#killswitch-status", "Actif");
        await restarted.session.screenshot("update-killswitch-restarted");
        assert.ok(await killSwitchOn());

        assert.equal((await invoke(restarted.session, "disable_kill_switch")).ok, true);
        assert.equal(await anyKillSwitchDrop(), false);
    });
});
