// The dashboard: how a status is shown and what its buttons do.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { afterEach, describe, test } from "node:test";

import { loadPage, refusal, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

// The kill switch as the back end answers get_kill_switch_state and sends it in
// "kill-switch-changed"; `changes` override members.
const killSwitch = (changes = {}) => ({ enabled: true, ipv6_covered: true, removed: false, ...changes });

// A page on the dashboard of `shown`, its back end answering with `commands`, as it stands
// once the kill switch's state has arrived and a second, identical status has come.
async function dashboard(shown = status(), commands = {}, storage = {}) {
    view = await loadPage({ storage, commands: { get_kill_switch_state: () => killSwitch(), ...commands } });
    for (let i = 0; i < 2; ++i) {
        view.emit("status-updated", shown);
        await view.settle();
    }
    assert.equal(view.modules.page.currentScreen, "dashboard");
    return view;
}

const $ = (selector) => view.document.querySelector(`#dashboard-content ${selector}`);
const badge = () => ({ className: $(".status-badge").className, dot: $(".status-dot").className, text: $(".status-badge").textContent.trim() });

describe("formatUptime", () => {
    test("hours and minutes, seconds dropped, no days", async () => {
        view = await loadPage();
        const cases = [[0, "—"], [undefined, "—"], [null, "—"], [59, "0min"], [60, "1min"], [3599, "59min"],
                       [3600, "1h 0min"], [7500, "2h 5min"], [90061, "25h 1min"]];
        for (const [seconds, expected] of cases) {
            assert.equal(view.modules.dashboard.formatUptime(seconds), expected, String(seconds));
        }
    });
});

describe("renderDashboard", () => {
    test("shows each state in its badge, bar and buttons", async () => {
        const cases = [
            { name: "protected", status: status(), badge: ["status-badge connected", "status-dot green", "Connecté"], width: "100%", label: "100%", pulse: false, identity: true, pause: "Pause" },
            { name: "paused", status: status({ paused: true }), badge: ["status-badge bootstrapping", "status-dot orange", "En pause"], width: "100%", label: "100%", pulse: true, identity: false, pause: "Reprendre" },
            { name: "starting", status: status({ tor_bootstrap: 45 }), badge: ["status-badge bootstrapping", "status-dot orange", "Connexion en cours…"], width: "45%", label: "45%", pulse: true, identity: false, pause: "Pause" },
            { name: "above 100", status: status({ tor_bootstrap: 120 }), badge: ["status-badge connected", "status-dot green", "Connecté"], width: "100%", label: "120%", pulse: false, identity: true, pause: "Pause" },
        ];
        view = await loadPage();
        const { dashboard } = view.modules;
        const container = view.byId("dashboard-content");
        for (const c of cases) {
            dashboard.renderDashboard(container, c.status);
            assert.deepEqual(Object.values(badge()), c.badge, c.name);
            assert.equal($(".progress-fill").style.width, c.width, c.name);
            assert.equal($(".progress-fill").classList.contains("progress-active"), c.pulse, c.name);
            assert.equal($(".progress-label").textContent, c.label, c.name);
            const identity = $("#btn-new-identity");
            assert.equal(!identity.classList.contains("dimmed") && identity.getAttribute("aria-disabled") !== "true", c.identity, c.name);
            assert.equal($("#btn-pause").textContent.trim(), c.pause, c.name);
            assert.equal($("#btn-pause").dataset.paused, String(c.status.paused), c.name);
        }
    });

    // The tray reads the same cases (tests/unit/state_test.cpp): one rule on both sides.
    test("says protected in its badge, bar and new-identity button exactly when the tray does", async () => {
        const casesFile = new URL("../../tests/unit/protection-cases.json", import.meta.url);
        const cases = JSON.parse(await readFile(casesFile, "utf8"));
        view = await loadPage();
        const container = view.byId("dashboard-content");
        for (const c of cases) {
            const name = JSON.stringify(c);
            assert.equal(view.modules.protection.isProtected(c), c.protected, name);
            view.modules.dashboard.renderDashboard(container, status({ tor_bootstrap: c.tor_bootstrap, paused: c.paused }));
            assert.equal($(".status-dot").classList.contains("green"), c.protected, name);
            assert.equal($(".progress-fill").classList.contains("progress-active"), !c.protected, name);
            assert.equal($("#btn-new-identity").getAttribute("aria-disabled") !== "true", c.protected, name);
        }
    });

    test("shows the rows, outside texts literally", async () => {
        const cases = [
            { status: status(), wifi: ["HomeNet", "status-active"], bridges: "2 actives", jitter: "Actif", uptime: "2h 5min" },
            { status: status({ wifi_ssid: "", wifi_connected: false, bridges_count: 1, jitter_active: false, uptime_seconds: 0 }), wifi: ["Inactif", "status-inactive"], bridges: "1 active", jitter: "Inactif", uptime: "—" },
            { status: status({ wifi_ssid: "<img src=x onerror=alert(1)>\"'&", wifi_connected: false }), wifi: ["<img src=x onerror=alert(1)>\"'&", "status-inactive"], bridges: "2 actives", jitter: "Actif", uptime: "2h 5min" },
        ];
        view = await loadPage();
        const container = view.byId("dashboard-content");
        for (const c of cases) {
            view.modules.dashboard.renderDashboard(container, c.status);
            const rows = Object.fromEntries([...container.querySelectorAll(".status-row")].map((r) => [
                r.querySelector(".status-label").textContent, r.children[1]]));
            assert.deepEqual([rows.WiFi.textContent, rows.WiFi.classList[1]], c.wifi);
            assert.equal(container.querySelector("img"), null);
            assert.equal(rows["Bridges obfs4"].textContent, c.bridges);
            assert.equal(rows["Jitter temporel"].textContent, c.jitter);
            assert.equal(rows.Uptime.textContent, c.uptime);
            assert.equal(rows.IP.textContent, "voir mon ip");
        }
    });

    // A box whose Tor is starting is connected, not gone; the count of bridges agrees with
    // its number as each language has it (French counts 0 as one).
    test("says a starting box connects, and counts bridges, in either language", async () => {
        const cases = [
            { locale: "fr", starting: "Connexion en cours…", counts: ["0 active", "1 active", "2 actives", "11 actives"] },
            { locale: "en", starting: "Connecting…", counts: ["0 active", "1 active", "2 active", "11 active"] },
        ];
        for (const { locale, starting, counts } of cases) {
            view = await loadPage({ storage: { "veydra-locale": locale } });
            const container = view.byId("dashboard-content");
            view.modules.dashboard.renderDashboard(container, status({ tor_bootstrap: 10 }));
            assert.equal(badge().text, starting, locale);
            const shown = [0, 1, 2, 11].map((bridges_count) => {
                view.modules.dashboard.renderDashboard(container, status({ bridges_count }));
                return container.querySelectorAll(".status-row")[2].children[1].textContent;
            });
            assert.deepEqual(shown, counts, locale);
            await view.close();
        }
        view = null;
    });

    test("without a status shows only the red badge", async () => {
        view = await loadPage();
        const container = view.byId("dashboard-content");
        view.modules.dashboard.renderDashboard(container, null);
        assert.deepEqual(Object.values(badge()), ["status-badge disconnected", "status-dot red", "Déconnecté"]);
        assert.equal(container.querySelectorAll("button").length, 0);
    });

    test("fills the kill-switch row when its state arrives, and keeps … when it fails", async () => {
        await dashboard();
        assert.equal($("#killswitch-status").textContent, "Actif");
        assert.equal($("#killswitch-status").className, "status-value status-active");
        await view.close();
        await dashboard(status(), { get_kill_switch_state: () => { throw refusal("firewall_failed", "no"); } });
        assert.equal($("#killswitch-status").textContent, "…");
    });

    test("asks the kill switch's state when it comes into sight or a status changes it, not at every status", async () => {
        let enabled = false;
        await dashboard(status(), { get_kill_switch_state: () => killSwitch({ enabled }) });
        const asked = () => view.sent().filter((c) => c === "get_kill_switch_state").length;
        const before = asked();
        for (let i = 0; i < 3; ++i) {
            view.emit("status-updated", status());
            await view.settle();
        }
        assert.equal(asked(), before);
        view.emit("status-updated", status({ uptime_seconds: 7560 }));
        await view.settle();
        assert.equal(asked(), before + 1);
        // Switched on while the settings were shown: back on the dashboard, the row says so.
        enabled = true;
        view.click($("#btn-settings"));
        view.click(view.byId("btn-back-dashboard"));
        await view.settle();
        assert.equal($("#killswitch-status").textContent, "Actif");
    });

    // Another program may remove the rules at any time, and the program put them back: the
    // row says so as soon as it is told, changed on its own, the rest of the dashboard kept.
    test("the kill-switch row follows the firewall's changes at once, in place, in either language", async () => {
        const cases = [
            { locale: "fr", rows: [["Retiré par un autre programme", "status-warning"], ["Actif", "status-active"], ["Inactif", "status-inactive"]] },
            { locale: "en", rows: [["Removed by another program", "status-warning"], ["Active", "status-active"], ["Inactive", "status-inactive"]] },
        ];
        const changes = [killSwitch({ enabled: false, removed: true }), killSwitch(), killSwitch({ enabled: false, ipv6_covered: false })];
        for (const { locale, rows } of cases) {
            await dashboard(status(), {}, { "veydra-locale": locale });
            const kept = [...view.byId("dashboard-content").querySelectorAll("*")];
            const sent = view.sent().length;
            const seen = changes.map((change) => {
                view.emit("kill-switch-changed", change);
                return [$("#killswitch-status").textContent, $("#killswitch-status").className.replace("status-value ", "")];
            });
            assert.deepEqual(seen, rows, locale);
            assert.deepEqual([...view.byId("dashboard-content").querySelectorAll("*")], kept, locale);
            assert.equal(view.sent().length, sent, locale);
            await view.close();
        }
        view = null;
    });

    test("a kill switch removed by another program is shown so when the dashboard comes into sight", async () => {
        await dashboard(status(), { get_kill_switch_state: () => killSwitch({ enabled: false, removed: true }) });
        assert.equal($("#killswitch-status").textContent, "Retiré par un autre programme");
        assert.equal($("#killswitch-status").className, "status-value status-warning");
    });

    test("a new status changes the values in place; a changed layout is built anew", async () => {
        await dashboard(status(), { pause_box: () => null });
        const pause = $("#btn-pause");
        view.emit("status-updated", status({ paused: true, wifi_ssid: "Other", uptime_seconds: 60 }));
        await view.settle();
        assert.equal($("#btn-pause"), pause);
        assert.equal(pause.textContent.trim(), "Reprendre");
        assert.equal(pause.dataset.paused, "true");
        assert.equal($(".status-badge").className, "status-badge bootstrapping");
        assert.equal($(".mono").textContent, "1min");
        // Still wired: the kept button asks before resuming.
        view.click(pause);
        assert.equal(view.text("modal-message"), "Souhaitez-vous rétablir la connexion anonymisée ?");
        view.click(view.byId("modal-cancel"));
        await view.settle();

        view.modules.dashboard.renderDashboard(view.byId("dashboard-content"), null);
        view.emit("status-updated", status());
        await view.settle();
        assert.notEqual($("#btn-pause"), pause);
        view.click($("#btn-pause"));
        assert.equal(view.text("modal-confirm"), "Pause");
    });

    test("keeps the keyboard focus on its control when a new status rebuilds it", async () => {
        await dashboard();
        $("#btn-pause").focus();
        view.emit("status-updated", status({ uptime_seconds: 7560 }));
        await view.settle();
        assert.equal(view.document.activeElement.id, "btn-pause");
        assert.equal($(".mono").textContent, "2h 6min");
    });
});

describe("actions", () => {
    const modal = () => view.byId("confirm-modal");

    test("pause asks first, then sends pause_box; cancel sends nothing", async () => {
        await dashboard(status(), { pause_box: () => ({ ok: true, paused: true }) });
        view.click($("#btn-pause"));
        assert.equal(modal().style.display, "flex");
        assert.equal(view.text("modal-message"), "Le trafic ne sera plus anonymisé. Vos données seront visibles par votre fournisseur d'accès.");
        assert.equal(view.text("modal-confirm"), "Pause");
        assert.equal(view.byId("modal-confirm").style.background, "var(--orange)");
        view.click(view.byId("modal-cancel"));
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c.endsWith("_box")), []);

        view.click($("#btn-pause"));
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c.endsWith("_box")), ["pause_box"]);
        assert.equal($("#btn-pause").textContent, "...");
        assert.equal($("#btn-pause").disabled, false);
    });

    test("resume on a paused box, and a refusal worded in a toast", async () => {
        const busy = refusal("box_refused", 'POST /api/resume HTTP 409: {"error":"busy"}', { status: 409, box_error: "busy" });
        await dashboard(status({ paused: true }), { resume_box: () => { throw busy; } });
        view.click($("#btn-pause"));
        assert.equal(view.text("modal-message"), "Souhaitez-vous rétablir la connexion anonymisée ?");
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c.endsWith("_box")), ["resume_box"]);
        assert.equal(view.document.querySelector("#toast-container .toast").textContent, "Le boîtier a refusé la demande.");
        // The box still paused: its next status, the same as before, sets the button back.
        view.emit("status-updated", status({ paused: true }));
        await view.settle();
        assert.equal($("#btn-pause").textContent.trim(), "Reprendre");
        assert.equal($("#btn-pause").disabled, false);
    });

    test("reboot: cancelled sends nothing; a failure shows the generic toast", async () => {
        await dashboard(status(), { reboot_box: () => { throw { error: "x" }; } });
        view.click($("#btn-reboot"));
        assert.equal(view.byId("modal-confirm").style.background, "var(--red)");
        view.click(modal());  // beside the card
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c === "reboot_box"), []);

        view.click($("#btn-reboot"));
        view.click(view.byId("modal-confirm"));
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c === "reboot_box"), ["reboot_box"]);
        assert.equal(view.document.querySelector("#toast-container .toast").textContent, "Une erreur est survenue");
        assert.equal($("#btn-reboot").textContent, "...");
        assert.equal($("#btn-reboot").disabled, true);
        view.emit("status-updated", status());
        await view.settle();
        assert.equal($("#btn-reboot").textContent, "Redémarrer");
        assert.equal($("#btn-reboot").disabled, false);
    });

    test("new identity: one request at a time, through statuses; success for 2 s; a failure sets it back", async () => {
        let answer;
        await dashboard(status(), { tor_new_identity: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
        const identity = () => $("#btn-new-identity");
        const requests = () => view.sent().filter((c) => c === "tor_new_identity");
        // The tor card glows from the click to 600 ms after the answer, the same element
        // throughout, so that its glow runs to its end while the button changes.
        const card = $("#tor-card");
        const glowing = () => $("#tor-card") === card && card.classList.contains("card-flash");
        view.click(identity());
        view.click(identity());
        await view.settle();
        assert.deepEqual(requests(), ["tor_new_identity"]);
        assert.ok(glowing());
        // A status that changes the dashboard meanwhile shows the request still going.
        view.emit("status-updated", status({ uptime_seconds: 7560 }));
        await view.settle();
        assert.ok(view.byId("dashboard-content").textContent.includes("2h 6min"));
        assert.equal(identity().disabled, true);
        view.click(identity());
        await view.settle();
        assert.deepEqual(requests(), ["tor_new_identity"]);

        answer.resolve({ ok: true });
        await view.settle();
        assert.equal(identity().textContent, "Identité changée");
        view.emit("status-updated", status({ uptime_seconds: 7620 }));
        await view.settle();
        assert.equal(identity().textContent, "Identité changée");
        assert.equal(identity().disabled, true);
        assert.ok(glowing());
        await view.clock.tick(600);
        assert.equal($("#tor-card"), card);
        assert.ok(!card.classList.contains("card-flash"));
        await view.clock.tick(1400);
        assert.equal(identity().textContent, "Changer d'identité");
        assert.equal(identity().disabled, false);

        view.click(identity());
        await view.settle();
        answer.reject(refusal("box_refused", "POST /api/tor/new-identity HTTP 503: Tor refused", { status: 503 }));
        await view.settle();
        // For a supporter, the console has the back end's own account.
        const logged = view.takeErrors();
        assert.equal(logged.length, 1);
        assert.match(logged[0], /^New identity failed: [^]*POST \/api\/tor\/new-identity HTTP 503: Tor refused/);
        assert.deepEqual(requests(), ["tor_new_identity", "tor_new_identity"]);
        assert.equal(identity().textContent, "Changer d'identité");
        assert.equal(identity().disabled, false);
    });

    test("new identity does nothing while Tor is not ready", async () => {
        await dashboard(status({ tor_bootstrap: 60 }), { tor_new_identity: () => null });
        view.click($("#btn-new-identity"));
        await view.settle();
        assert.deepEqual(view.sent().filter((c) => c === "tor_new_identity"), []);
    });

    test("the check-my-IP link opens the check site in the browser, not in the page", async () => {
        await dashboard(status(), { "opener.open_url": () => null });
        const event = new view.window.MouseEvent("click", { bubbles: true, cancelable: true });
        $("#link-check-ip").dispatchEvent(event);
        await view.settle();
        assert.ok(event.defaultPrevented);
        assert.deepEqual(view.calls.filter((c) => c.command === "opener.open_url").map((c) => c.args.url),
                         ["https://check.torproject.org/"]);
    });

    test("the settings button shows the settings screen", async () => {
        await dashboard();
        view.click($("#btn-settings"));
        assert.equal(view.modules.page.currentScreen, "settings");
    });
});
