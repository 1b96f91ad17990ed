// The access layer: what each wrapper sends, the WiFi association wait and the diagnosis that
// never fails.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain, refusal, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("wrappers", () => {
    test("send each command with its arguments", async () => {
        const commands = ["get_status", "setup_bridges", "setup_tier", "tor_new_identity",
                          "reboot_box", "pause_box", "resume_box", "scan_wifi", "pi_update_check",
                          "pi_update_apply", "opener.open_url", "autostart.is_enabled"];
        view = await loadPage({ commands: Object.fromEntries(commands.map((c) => [c, () => null])) });
        const { backend } = view.modules;
        const cases = [
            [() => backend.getStatus(), "get_status", {}],
            [() => backend.setupBridges("  obfs4 1.2.3.4:5 AAA\nobfs4 1.2.3.4:6 BBB \n", false), "setup_bridges", { bridges: "obfs4 1.2.3.4:5 AAA\nobfs4 1.2.3.4:6 BBB", skip: false }],
            [() => backend.setupBridges("", true), "setup_bridges", { bridges: "", skip: true }],
            [() => backend.setupTier(1), "setup_tier", { tier: 1, account: null }],
            [() => backend.torNewIdentity(), "tor_new_identity", {}],
            [() => backend.rebootBox(), "reboot_box", {}],
            [() => backend.pauseBox(), "pause_box", {}],
            [() => backend.resumeBox(), "resume_box", {}],
            [() => backend.scanWifi(), "scan_wifi", {}],
            [() => backend.piUpdateCheck(), "pi_update_check", {}],
            [() => backend.piUpdateApply(), "pi_update_apply", {}],
            [() => backend.isKillSwitchEnabled(), "is_kill_switch_enabled", {}],
            [() => backend.openExternal("https://check.torproject.org/"), "opener.open_url", { url: "https://check.torproject.org/" }],
            [() => backend.isAutostartEnabled(), "autostart.is_enabled", {}],
            [() => backend.checkAppUpdate(), "updater.check", {}],
        ];
        for (const [call, command, args] of cases) {
            view.calls.length = 0;
            await call();
            assert.deepEqual(plain(view.calls), [{ command, args }], command);
        }
    });

    test("pass a command's refusal on unchanged", async () => {
        const busy = refusal("box_refused", 'POST /api/pause HTTP 409: {"error":"busy"}', { status: 409, box_error: "busy" });
        view = await loadPage({ commands: { pause_box: () => { throw busy; } } });
        await assert.rejects(view.modules.backend.pauseBox(), (error) => {
            assert.deepEqual(plain(error), busy);
            return true;
        });
    });
});

describe("setupWifi", () => {
    // A box that reports `reports[i]` at the i-th status read after the credentials (the last
    // one from then on); a report may be a refusal, thrown.
    async function association(ssid, reports, { setupError } = {}) {
        // The page asks for the status once at start-up too: count from the credentials on.
        let reads = null;
        view = await loadPage({
            commands: {
                setup_wifi: () => {
                    if (setupError) throw setupError;
                    reads = 0;
                    return { ok: true, state: "joining" };
                },
                get_status: () => {
                    if (reads === null) throw refusal("box_not_connected");
                    const report = reports[Math.min(reads++, reports.length - 1)];
                    if ("code" in report) throw report;
                    return report;
                },
            },
        });
        view.calls.length = 0;
        const outcome = view.modules.backend.setupWifi(ssid, "pw").then(() => "joined", plain);
        await view.clock.tick(20_000);
        return { outcome: await outcome, reads: view.sent().filter((c) => c === "get_status").length };
    }

    const other = status({ wifi_ssid: "Neighbour" });
    const joined = status({ wifi_ssid: "Café \"5G\"" });
    const notYet = status({ wifi_ssid: "Café \"5G\"", wifi_connected: false });

    test("succeeds at the status that reports the very network as connected", async () => {
        const result = await association("Café \"5G\"", [other, refusal("box_unreachable"), notYet, joined]);
        assert.deepEqual(result, { outcome: "joined", reads: 4 });
        assert.deepEqual(plain(view.calls[0]), { command: "setup_wifi", args: { ssid: "Café \"5G\"", password: "pw" } });
    });

    test("fails with the page's own wifi_connection_failed after 15 misses", async () => {
        const { outcome, reads } = await association("Café \"5G\"", [other]);
        assert.equal(reads, 15);
        assert.equal(outcome.code, "wifi_connection_failed");
        assert.match(outcome.text, /Café "5G"/);
    });

    test("fails at once with the command's own refusal", async () => {
        const refused = refusal("box_refused", "POST /api/wifi HTTP 400: bad", { status: 400 });
        assert.deepEqual(await association("x", [joined], { setupError: refused }),
                         { outcome: refused, reads: 0 });
    });
});

describe("runUsbDiagnosis", () => {
    test("answers the check's result, or a local 'not found' when the check fails", async () => {
        const found = { platform: "linux", interface_found: true, interface_name: "usb0", ip_address: "192.168.100.x", error: null };
        view = await loadPage({ commands: { check_usb_interface: () => found } });
        assert.deepEqual(plain(await view.modules.backend.runUsbDiagnosis()), found);
        await view.close();

        view = await loadPage({
            platform: "Win32",
            commands: { check_usb_interface: () => { throw refusal("usb_check_failed", "Failed to run ip route: No such file or directory"); } },
        });
        assert.deepEqual(plain(await view.modules.backend.runUsbDiagnosis()), {
            platform: "windows",
            interface_found: false,
            error: "Failed to run ip route: No such file or directory",
        });
    });
});

describe("detectPlatform", () => {
    test("reads the web view's platform", async () => {
        for (const [platform, expected] of [["Win32", "windows"], ["MacIntel", "macos"], ["Linux x86_64", "linux"]]) {
            view = await loadPage({ platform });
            assert.equal(view.modules.backend.detectPlatform(), expected, platform);
            await view.close();
        }
        view = null;
    });
});
