// A small WebDriver client for WebKitWebDriver, and the program it launches.
//
// Each test file starts its own driver on a loopback port it picks itself (in the tests' network
// namespace loopback is private) and opens sessions on it; a session launches the program with
// "--automation" and drives its one web view. The driver and any program left running are
// ended by PID.

import { spawn } from "node:child_process";
import {
    closeSync, fstatSync, mkdirSync, openSync, readdirSync, readFileSync, readlinkSync,
    writeFileSync,
} from "node:fs";
import path from "node:path";

import { poll } from "./poll.mjs";
import { processTree } from "./processes.mjs";

export const appPath = process.env.VEYDRA_APP;
export const artifactsDir = process.env.VEYDRA_E2E_ARTIFACTS;
if (!appPath || !artifactsDir) {
    throw new Error("VEYDRA_APP and VEYDRA_E2E_ARTIFACTS must be set: run tests/e2e/run");
}

export const pageUrl = "veydra://app/index.html";

// Time the program gets to start, and a command or a script to answer.
const requestTimeout = 60000;
const pageLoadTimeout = 20000;
const scriptTimeout = 20000;

export class WebDriverError extends Error {
    constructor(code, message) {
        super(`${code}: ${message}`);
        this.code = code;
    }
}

async function request(base, method, route, body) {
    const response = await fetch(base + route, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(requestTimeout),
    });
    const text = await response.text();
    let reply;
    try {
        reply = JSON.parse(text);
    } catch {
        throw new WebDriverError(`HTTP ${response.status}`, text);
    }
    if (!response.ok) {
        throw new WebDriverError(reply.value?.error ?? `HTTP ${response.status}`,
                                 reply.value?.message ?? text);
    }
    return reply.value;
}

// The port on 127.0.0.1 where `root` or a process below it listens (WebKitWebDriver, under
// its wrapper), or null while none does: their sockets' inodes looked up among the listening
// ones of their namespace.
function listeningPort(root) {
    const sockets = new Set();
    for (const { pid } of processTree(root)) {
        try {
            for (const fd of readdirSync(`/proc/${pid}/fd`)) {
                const socket = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
                if (socket) sockets.add(socket[1]);
            }
        } catch {
            // ended meanwhile, or a descriptor closed meanwhile
        }
    }
    // Each line: slot, local address as hex address:port, remote address, state (0A is
    // LISTEN), queues, timer, retransmits, uid, timeout, inode.
    for (const line of readFileSync(`/proc/${root}/net/tcp`, "utf8").trim().split("\n").slice(1)) {
        const [, local, , state, , , , , , inode] = line.trim().split(/\s+/);
        const [address, port] = local.split(":");
        const listens = state === "0A" && address === "0100007F" && sockets.has(inode);
        if (listens) return parseInt(port, 16);
    }
    return null;
}

// The state letter and parent of a process from /proc/PID/stat, or null when it is gone.
function processStat(pid) {
    let text;
    try {
        text = readFileSync(`/proc/${pid}/stat`, "utf8");
    } catch {
        return null;
    }
    const close = text.lastIndexOf(")");
    const fields = text.slice(close + 2).split(" ");
    return { comm: text.slice(text.indexOf("(") + 1, close), state: fields[0], ppid: +fields[1] };
}

export function isRunning(pid) {
    const stat = processStat(pid);
    return stat !== null && stat.state !== "Z" && stat.state !== "X";
}

// Waits for a process to end; a zombie has ended too.
export function waitForExit(pid, timeout = 10000) {
    return poll(`process ${pid} to end`, () => !isRunning(pid), { timeout });
}

async function stopProcess(pid) {
    if (!isRunning(pid)) return;
    process.kill(pid, "SIGTERM");
    try {
        await waitForExit(pid, 5000);
    } catch {
        if (isRunning(pid)) process.kill(pid, "SIGKILL");
        await waitForExit(pid, 5000);
    }
}

// A file name made of a test's name.
function fileName(name) {
    return name.replace(/[^A-Za-z0-9._-]+/g, "_").replace(/^_+|_+$/g, "").slice(0, 120);
}

export class Driver {
    // Starts WebKitWebDriver; its output, and the program's, goes to `<logName>.log` among the
    // artefacts (`logFile`), after what earlier runs left there (`log()` reads this driver's).
    // The programs it launches get `env` as their environment. `wrapper` is a command that
    // starts the driver, such as scripts/as-user and its options. With `target`, the
    // automation address ("host:port") of a program already running, the driver connects to
    // that program instead of launching one.
    static async start(logName, { env = process.env, wrapper = [], target } = {}) {
        mkdirSync(artifactsDir, { recursive: true });
        const logFile = path.join(artifactsDir, `${fileName(logName)}.log`);
        const log = openSync(logFile, "a");
        const logStart = fstatSync(log).size;
        // Port 0: the driver binds a port nobody holds, and keeps it; the port is read back.
        const command = [...wrapper, "WebKitWebDriver", "--port=0",
                         ...(target ? [`--target=${target}`] : [])];
        let child;
        try {
            child = spawn(command[0], command.slice(1), { env, stdio: ["ignore", log, log] });
        } finally {
            closeSync(log);
        }
        const driver = new Driver(child);
        driver.logFile = logFile;
        driver.logStart = logStart;
        try {
            await driver.#ready();
        } catch (error) {
            await driver.stop();
            throw error;
        }
        return driver;
    }

    constructor(child) {
        this.pid = child.pid;
        this.base = null;
        this.exited = false;
        child.once("exit", () => {
            this.exited = true;
        });
    }

    // Waits for the driver's port, then for its answer to /status.
    async #ready() {
        const alive = () => {
            if (this.exited) throw new Error("WebKitWebDriver ended");
        };
        const port = await poll("WebKitWebDriver to listen", () => {
            alive();
            return listeningPort(this.pid);
        }, { interval: 50 });
        this.base = `http://127.0.0.1:${port}`;
        await poll("WebKitWebDriver to answer", async () => {
            alive();
            return (await request(this.base, "GET", "/status")).ready !== undefined;
        }, { interval: 50 });
    }

    // Opens a session: the driver launches the program (`binary`, a build of veydra-app, with
    // `args` after "--automation"), which loads the page.
    async newSession({ binary = appPath, args = [] } = {}) {
        const reply = await request(this.base, "POST", "/session", {
            capabilities: {
                alwaysMatch: {
                    "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
                    timeouts: { pageLoad: pageLoadTimeout, script: scriptTimeout },
                },
            },
        });
        const session = new Session(this, reply.sessionId);
        try {
            session.appPid = await poll("the program to be launched", () => this.appPid());
            await session.waitForPage();
        } catch (error) {
            await session.end();
            throw error;
        }
        return session;
    }

    // Opens a session on the running program `pid` whose automation address the driver was
    // started with.
    async attachSession(pid) {
        const reply = await request(this.base, "POST", "/session", {
            capabilities: {
                alwaysMatch: { timeouts: { pageLoad: pageLoadTimeout, script: scriptTimeout } },
            },
        });
        const session = new Session(this, reply.sessionId);
        session.appPid = pid;
        await session.waitForPage();
        return session;
    }

    // The program the driver launched: a process named veydra-app below it.
    appPid() {
        const below = (stat) => {
            for (let depth = 0; stat && depth < 8; ++depth) {
                if (stat.ppid === this.pid) return true;
                stat = processStat(stat.ppid);
            }
            return false;
        };
        for (const entry of readdirSync("/proc")) {
            if (!/^\d+$/.test(entry)) continue;
            const stat = processStat(entry);
            if (stat?.comm === "veydra-app" && below(stat) && isRunning(+entry)) return +entry;
        }
        return null;
    }

    // What the driver and the programs it launched have logged so far.
    log() {
        return readFileSync(this.logFile).subarray(this.logStart).toString("utf8");
    }

    async stop() {
        if (!this.exited) await stopProcess(this.pid);
    }
}

export class Session {
    constructor(driver, id) {
        this.driver = driver;
        this.id = id;
        this.appPid = null;
    }

    command(method, route, body) {
        return request(this.driver.base, method, `/session/${this.id}${route}`, body);
    }

    // Runs a function body in the page and returns its value.
    execute(script, ...args) {
        return this.command("POST", "/execute/sync", { script, args });
    }

    // Runs a function body whose last argument is the callback that gives the result.
    executeAsync(script, ...args) {
        return this.command("POST", "/execute/async", { script, args });
    }

    // The WebDriver reference of the element `selector` finds.
    async findElement(selector) {
        const found = await this.command("POST", "/element", { using: "css selector", value: selector });
        return Object.values(found)[0];
    }

    // Clicks the element as a user would, through WebDriver's pointer: it must be shown and
    // not covered. A screen still sliding in may be in the way for a moment, so the click is
    // tried again for a while.
    click(selector) {
        return poll(`a click on ${selector}`, async () => {
            const id = await this.findElement(selector);
            await this.command("POST", `/element/${id}/click`, {});
            return true;
        }, { timeout: 5000 });
    }

    // Types `text` into the element as keystrokes, after what it holds (`clear` first to
    // replace it).
    async type(selector, text) {
        const id = await this.findElement(selector);
        await this.command("POST", `/element/${id}/value`, { text });
    }

    async clear(selector) {
        const id = await this.findElement(selector);
        await this.command("POST", `/element/${id}/clear`, {});
    }

    navigate(url) {
        return this.command("POST", "/url", { url });
    }

    windowRect() {
        return this.command("GET", "/window/rect");
    }

    setWindowRect(rect) {
        return this.command("POST", "/window/rect", rect);
    }

    // Keeps a picture of the window as `<name>.png` among the artefacts.
    //
    // WebKit answers a screenshot after the page's next repaint, and a page at rest never
    // repaints: meanwhile a single pixel in a corner flickers between two almost transparent
    // shades.
    async screenshot(name) {
        await this.execute(
            `const dot = document.createElement("div");
             dot.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;" +
                                 "pointer-events:none;z-index:2147483647";
             document.documentElement.append(dot);
             let shade = 0;
             const timer = setInterval(() => {
                 shade ^= 1;
                 dot.style.background = shade ? "rgba(0,0,0,0.01)" : "rgba(0,0,0,0.02)";
             }, 30);
             window.__e2eRepaint = () => { clearInterval(timer); dot.remove(); };`);
        let png;
        try {
            png = await this.command("GET", "/screenshot");
        } finally {
            await this.execute("window.__e2eRepaint(); delete window.__e2eRepaint;");
        }
        mkdirSync(artifactsDir, { recursive: true });
        writeFileSync(path.join(artifactsDir, `${fileName(name)}.png`), Buffer.from(png, "base64"));
    }

    closeWindow() {
        return this.command("DELETE", "/window");
    }

    // Waits until the page's script has run: the document is complete and the bridge's event
    // dispatcher exists.
    waitForPage() {
        return poll("the page to load", () => this.execute(
            `return document.readyState === "complete" && !!window.__veydraEvents &&
                    !!document.getElementById("waiting-screen");`));
    }

    // Ends the session and makes sure the program has ended with it.
    async end() {
        try {
            await this.command("DELETE", "");
        } catch {
            // the program may have ended already, and the session with it
        }
        if (this.appPid === null) return;
        try {
            await waitForExit(this.appPid, 5000);
        } catch {
            await stopProcess(this.appPid);
        }
    }
}

// The program under a driver of its own, with the page loaded: what most test files start
// with and end with. `options.wrapper` goes to `Driver.start`, the others to `newSession`.
export async function openApp(logName, options = {}) {
    const driver = await Driver.start(logName, { wrapper: options.wrapper });
    try {
        return { driver, session: await driver.newSession(options) };
    } catch (error) {
        await driver.stop();
        throw error;
    }
}

export async function closeApp({ driver, session }) {
    try {
        await session?.end();
    } finally {
        await driver?.stop();
    }
}
