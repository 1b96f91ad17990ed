// The page runs in WebKit's sandbox: its web process inside bubblewrap's namespaces, as a
// person runs the program. Where the sandbox cannot run, the program says so once and shows
// its page without it, rather than an empty window.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { restoreBox } from "./lib/box.mjs";
import { cleanSlate } from "./lib/clean-slate.mjs";
import { processes, processTree } from "./lib/processes.mjs";
import * as screen from "./lib/screen.mjs";
import { appPath, closeApp, openApp } from "./lib/webdriver.mjs";

const build = path.dirname(path.dirname(appPath));
const asUser = ["scripts/as-user", "--build", build, "--"];
// A private mount namespace where bubblewrap is a program that fails at once.
const withoutBubblewrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount --bind /bin/false /usr/bin/bwrap && exec "$@"', "sh"];
const noSandboxLine = "The page runs without its sandbox";

// The names of a process and of every process above it.
function ancestry(pid) {
    const byPid = new Map(processes().map((process) => [process.pid, process]));
    const names = [];
    for (let process = byPid.get(pid); process; process = byPid.get(process.ppid)) {
        names.push(process.name);
    }
    return names;
}

// The program's web processes ("WebKitWebProcess", as the kernel shortens it).
const webProcesses = (appPid) =>
    processTree(appPid).filter(({ name }) => name?.startsWith("WebKitWebProc"));

const userOf = (pid) => +readFileSync(`/proc/${pid}/status`, "utf8").match(/^Uid:\s+(\d+)/m)[1];

const warnings = (app) => app.driver.log().split("\n")
    .filter((line) => line.includes(noSandboxLine));

before(cleanSlate);
after(restoreBox);

describe("the web process's sandbox", () => {
    it("holds the page's process inside bubblewrap, as a normal user, and the page works",
       async () => {
        const app = await openApp("sandbox-user", { wrapper: asUser });
        try {
            await screen.waitForScreen(app.session, "dashboard");
            const web = webProcesses(app.session.appPid);
            assert.ok(web.length > 0, "no web process under the program");
            for (const { pid } of web) {
                assert.ok(ancestry(pid).includes("bwrap"), `${pid}: ${ancestry(pid).join(" < ")}`);
                assert.notEqual(userOf(pid), 0);
            }
            assert.deepEqual(warnings(app), []);
            await app.session.screenshot("sandbox-user-dashboard");
        } finally {
            await closeApp(app);
        }
    });

    it("says once that it runs without it where bubblewrap fails, and the page works",
       async () => {
        const app = await openApp("sandbox-unavailable",
                                  { wrapper: [...withoutBubblewrap, ...asUser] });
        try {
            await screen.waitForScreen(app.session, "dashboard");
            const web = webProcesses(app.session.appPid);
            assert.ok(web.length > 0, "no web process under the program");
            for (const { pid } of web) assert.ok(!ancestry(pid).includes("bwrap"));
            assert.equal(warnings(app).length, 1);
            await app.session.screenshot("sandbox-unavailable-dashboard");
        } finally {
            await closeApp(app);
        }
    });
});
