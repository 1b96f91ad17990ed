// The problem report in the real program, next to the simulated box: the settings' dialog
// showing it in both languages, "Copier" putting it on the X clipboard, and
// `veydra-app --report` printing it without a display, with the kill switch off and on.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { anyKillSwitchDrop, killSwitchOn } from "./lib/host.mjs";
import { poll } from "./lib/poll.mjs";
import * as screen from "./lib/screen.mjs";
import { appPath, artifactsDir, closeApp, openApp } from "./lib/webdriver.mjs";

const run = promisify(execFile);

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("report");
    await screen.openSettings(session());
});
after(async () => {
    await screen.setStoredLanguage(app.session, "fr").catch(() => undefined);
    await closeApp(app ?? {});
});

const session = () => app.session;

// Opens the dialog and waits for the report to replace "preparing".
async function openReport() {
    await session().execute(
        `document.getElementById("btn-show-report").scrollIntoView({ block: "center" });`);
    await session().click("#btn-show-report");
    await poll("the report in its dialog", () => session().execute(
        `const text = document.getElementById("report-text");
         return !!text && !text.hasAttribute("aria-busy") &&
                getComputedStyle(document.getElementById("report-modal")).opacity === "1";`),
    { timeout: 30000 });
    return session().execute(`return document.getElementById("report-text").value;`);
}

async function closeReport() {
    await session().click("#btn-report-close");
    await poll("the dialog closed", async () => !(await screen.isShown(session(), "#report-modal")));
}

// What every report of the simulated box says, and what none may.
function expectReport(text) {
    assert.ok(text.startsWith("Veydra Desktop problem report\n"), text);
    for (const section of ["Program", "System", "Desktop", "Box", "Route to 192.168.100.1",
                           "Kill switch", "Application update"]) {
        assert.ok(text.includes(`\n== ${section} ==\n`), section);
    }
    assert.match(text, /\n== Recent log lines \(\d+, oldest first\) ==\n/);
    assert.match(text, /\nConnected: yes\n/);
    assert.match(text, /\n {2}tor_bootstrap: 100\n/);
    // The box's network and its address on it are replaced; the box's own address stays.
    assert.match(text, /\n {2}wifi_ssid: "<ssid-1>"\n/);
    assert.match(text, /\n {2}local_ip: "<ip-\d+>"\n/);
    for (const secret of ["HomeNet", "192.168.1.57", process.env.HOME]) {
        assert.ok(!text.includes(secret), `${secret} in the report`);
    }
    assert.ok(text.includes("192.168.100.1"));
}

describe("problem report", () => {
    it("shows the running program's report in a dialog, in French and in English", async () => {
        const text = await openReport();
        writeFileSync(path.join(artifactsDir, "report-dialog.txt"), text);
        expectReport(text);
        assert.match(text, /\nMade: \S+Z by the running program \(process \d+\)\n/);
        assert.match(text, /\nWebKitGTK: \d+\.\d+\.\d+, mapped by the window\n/);
        assert.match(text, /\nSession: X11 \(the display opened\)/);
        assert.match(text, /\nStatus stream: open since \S+Z\n/);
        assert.match(text, /INFO {2}veydra_app::detector: SSE connected\n/);
        assert.equal(await screen.textOf(session(), "#report-dialog-title"), "Rapport de diagnostic");
        assert.deepEqual(await session().execute(
            `return [...document.querySelectorAll("#report-card button")].map((b) => b.textContent);`),
        ["Fermer", "Enregistrer…", "Copier"]);
        await session().screenshot("report-fr");
        await screen.expectAccessible(session(), "the problem report's dialog");
        await closeReport();

        await session().click('#settings-content .lang-row [data-locale="en"]');
        await screen.waitForText(session(), "#settings-report-title", "Problem report");
        expectReport(await openReport());
        assert.deepEqual(await session().execute(
            `return [...document.querySelectorAll("#report-card button")].map((b) => b.textContent);`),
        ["Close", "Save…", "Copy"]);
        await session().screenshot("report-en");
        await closeReport();
        await session().click('#settings-content .lang-row [data-locale="fr"]');
        await screen.waitForText(session(), "#settings-report-title", "Rapport de diagnostic");
    });

    it("Copier puts the report shown on the clipboard", async () => {
        const text = await openReport();
        await session().click("#btn-report-copy");
        await screen.waitForText(session(), "#report-status", "Rapport copié dans le presse-papiers");
        const { stdout } = await run("xclip", ["-o", "-selection", "clipboard"], { timeout: 10000 });
        assert.equal(stdout, text);
        await closeReport();
    });

    it("--report prints the report next to the box, without a display, and exits 0", async (t) => {
        const env = { ...process.env };
        delete env.DISPLAY;
        delete env.WAYLAND_DISPLAY;
        const report = async (name) => {
            // execFile fails on any exit status but 0.
            const { stdout, stderr } = await run(appPath, ["--report"], { env, timeout: 30000 });
            writeFileSync(path.join(artifactsDir, `${name}.txt`), stdout);
            assert.equal(stderr, "");
            expectReport(stdout);
            assert.match(stdout, /\nMade: \S+Z by veydra-app --report \(process \d+\)\n/);
            assert.match(stdout, /\nStatus stream: read once for this report: a status came\n/);
            assert.match(stdout, /\nSession: none: neither WAYLAND_DISPLAY nor DISPLAY is set/);
            assert.match(stdout,
                         /\nWebKitGTK: not loaded \(no window made in this process\); installed: libwebkit2gtk-4\.1\.so\.0(\.\d+)+\n/);
            assert.match(stdout, /\nInterface: \S+\nCarrier: up \(operational state: up\)\n/);
            assert.match(stdout, /\nGateway: none: the box's network is on this link\n/);
            assert.ok(!stdout.includes("As the program holds it"));
            return stdout;
        };

        const off = await report("report-command-line-switch-off");
        assert.match(off, /\nRules in force: no\n/);
        assert.match(off, /\nOwner: nobody: no lock file\n/);

        t.after(async () => {
            if (await anyKillSwitchDrop()) await session().click("#toggle-killswitch");
        });
        await session().execute(
            `document.getElementById("toggle-killswitch").scrollIntoView({ block: "center" });`);
        await session().click("#toggle-killswitch");
        await poll("the kill switch's rules", killSwitchOn);
        const on = await report("report-command-line-switch-on");
        assert.match(on, /\nRules in force: yes\nIPv6 covered: yes\n/);
        assert.match(on, new RegExp(`\\nOwner: process ${session().appPid}\\n`));
        await session().click("#toggle-killswitch");
        await poll("the rules removed", async () => !(await anyKillSwitchDrop()));
    });
});
