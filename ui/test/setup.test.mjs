// The setup wizard: scan and choice, the association, bridges, skip and the success view.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, plain, refusal, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

const hostile = [
    { ssid: 'Café "5G" <b>&amp;</b>', signal: 80, security: "WPA2 <i>" },
    { ssid: "HomeNet", signal: 79, security: "WPA2" },
    { ssid: "HomeNet", signal: 39, security: "Open" },
    { ssid: "L'étage", signal: 0, security: "WPA3" },
];

// A page in the wizard of a box that is not set up; `commands` answer the wizard's calls.
async function wizard(commands = {}) {
    view = await loadPage({ commands: { scan_wifi: () => hostile, ...commands } });
    view.emit("status-updated", status({ setup_done: false }));
    await view.clock.tick(200);
    assert.equal(view.modules.page.currentScreen, "setup");
    return view;
}

const $ = (selector) => view.document.querySelector(`#setup-content ${selector}`);
const cards = () => [...view.document.querySelectorAll("#setup-content .wifi-network-item")];

async function choose(index) {
    view.click(cards()[index]);
    await view.clock.tick(200);
}

async function submitWifi(password) {
    $("#password").value = password;
    $("#wifi-form").requestSubmit();
    await view.settle();
}

describe("step 1", () => {
    test("scans at once and lists the networks in the box's order, literally", async () => {
        await wizard();
        assert.deepEqual(view.sent().filter((c) => c === "scan_wifi"), ["scan_wifi"]);
        assert.deepEqual(cards().map((c) => [c.querySelector(".wifi-ssid").textContent,
                                             c.querySelector(".wifi-security").textContent]),
                         hostile.map((n) => [n.ssid, n.security]));
        assert.equal($("b"), null);
        assert.equal($("#btn-scan-wifi").textContent, "Scanner les réseaux");
        assert.equal($("#btn-scan-wifi").disabled, false);
    });

    test("an empty scan and a failed one say so; the button works again", async () => {
        let answer = () => [];
        await wizard({ scan_wifi: () => answer() });
        assert.equal($("#wifi-networks").textContent.trim(), "Aucun réseau trouvé");
        answer = () => { throw refusal("box_timeout", "GET /api/wifi/scan timed out"); };
        view.click($("#btn-scan-wifi"));
        assert.equal($("#btn-scan-wifi").textContent, "...");
        await view.clock.tick(200);
        assert.equal($("#wifi-networks .error-text").textContent, "Échec du scan WiFi");
        assert.equal($("#btn-scan-wifi").disabled, false);
    });

    test("sends the chosen SSID exactly as the box gave it, and the password as typed", async () => {
        const sent = [];
        const cases = [[0, ""], [1, " pass word "], [3, "p\"w"]];
        for (const [index, password] of cases) {
            await wizard({
                setup_wifi: (args) => { sent.push(plain(args)); return { ok: true }; },
                get_status: () => status({ setup_done: false, wifi_ssid: hostile[index].ssid }),
            });
            await choose(index);
            assert.equal($("#wifi-form").hidden, false);
            assert.equal($("#wifi-selected-ssid").textContent, hostile[index].ssid);
            assert.equal(view.document.activeElement.id, "password");
            await submitWifi(password);
            assert.equal($("#btn-wifi-submit").textContent, "Connexion en cours…");
            await view.clock.tick(1000 + 200);
            assert.equal(view.modules.page.setupStep, 2, `step 2 after joining ${hostile[index].ssid}`);
            await view.close();
        }
        view = null;
        assert.deepEqual(sent, cases.map(([index, password]) => ({ ssid: hostile[index].ssid, password })));
    });

    test("a box that does not join within 15 s: the banner, whose Retry sends again", async () => {
        let tries = 0;
        await wizard({
            setup_wifi: () => { ++tries; return { ok: true }; },
            get_status: () => status({ setup_done: false, wifi_ssid: "Other" }),
        });
        await choose(1);
        await submitWifi("secret");
        await view.clock.tick(15_000);
        assert.equal($("#wifi-error .error-message").textContent,
                     "Impossible de se connecter au réseau. Vérifiez le mot de passe.");
        assert.deepEqual([...view.document.querySelectorAll("#wifi-error button")].map((b) => b.dataset.action), ["retry"]);
        assert.equal($("#btn-wifi-submit").textContent, "Continuer →");
        view.click($("#wifi-error .btn-retry"));
        await view.settle();
        assert.equal(tries, 2);
        assert.equal(view.window.localStorage.length, 0, "nothing of the password is stored");
    });

    // The box's own codes in the person's words; its own English words only for a code the
    // page does not know.
    test("a join the box refuses: its code in the page's words, with Retry", async () => {
        const cases = [
            { box_error: "wifi_timeout", box_message: "Association timed out", shown: "Délai de connexion WiFi dépassé. Réessayez." },
            { box_error: "already_configured", box_message: "Setup already done",
              shown: "Le boîtier est déjà configuré. Effectuez un factory reset d'abord." },
            { box_error: "wifi_connection_failed", box_message: "Wrong key",
              shown: "Impossible de se connecter au réseau. Vérifiez le mot de passe." },
            { box_error: "ssid_rejected", box_message: "Hidden networks are not supported",
              shown: "Le boîtier a refusé la demande : « Hidden networks are not supported »" },
        ];
        for (const { shown, ...box } of cases) {
            await wizard({
                setup_wifi: () => {
                    throw refusal("box_refused", `POST /api/wifi HTTP 400: ${JSON.stringify(box)}`, { status: 400, ...box });
                },
            });
            await choose(1);
            await submitWifi("pw");
            assert.equal($("#wifi-error .error-message").textContent, shown, box.box_error);
            assert.deepEqual([...view.document.querySelectorAll("#wifi-error button")].map((b) => b.dataset.action), ["retry"]);
            await view.close();
        }
        view = null;
    });

    test("back shows the last scan again; the password can be shown and masked", async () => {
        await wizard();
        await choose(0);
        const toggle = $(".password-toggle");
        view.click(toggle);
        assert.ok(toggle.classList.contains("visible"));
        await view.clock.tick(250);
        assert.equal($("#password").type, "text");
        view.click(toggle);
        await view.clock.tick(250);
        assert.equal($("#password").type, "password");
        assert.equal(toggle.getAttribute("aria-pressed"), "false");

        view.click($("#btn-wifi-back"));
        await view.clock.tick(200);
        assert.equal($("#wifi-form").hidden, true);
        assert.equal($("#wifi-networks").hidden, false);
        assert.equal(cards().length, 4);
    });

    test("a language change rebuilds the step in the other language and scans again", async () => {
        await wizard();
        await choose(1);
        $("#password").value = "typed";
        view.click(view.document.querySelector('#lang-switcher [data-locale="en"]'));
        await view.clock.tick(200);
        assert.equal($("h2").textContent, "WiFi Connection");
        assert.equal($("#wifi-form").hidden, true);
        assert.equal($("#password").value, "");
        assert.deepEqual(view.sent().filter((c) => c === "scan_wifi"), ["scan_wifi", "scan_wifi"]);
    });

    test("two quick language changes build the step once and scan once", async () => {
        await wizard();
        for (const locale of ["en", "fr"]) {
            view.click(view.document.querySelector(`#lang-switcher [data-locale="${locale}"]`));
        }
        await view.clock.tick(400);
        assert.equal($("h2").textContent, "Connexion WiFi");
        assert.deepEqual(view.sent().filter((c) => c === "scan_wifi"), ["scan_wifi", "scan_wifi"]);
    });

    // Back while the box joins the first network, then the form of another one: whatever
    // the first attempt answers later stays out of it.
    test("back abandons a connection on its way: its late answer is never shown", async () => {
        const cases = [
            { name: "late success", joined: hostile[1].ssid },
            { name: "late failure", joined: "Other" },
        ];
        for (const { name, joined } of cases) {
            await wizard({
                setup_wifi: () => ({ ok: true }),
                get_status: () => status({ setup_done: false, wifi_ssid: joined }),
            });
            await choose(1);
            await submitWifi("first");
            view.click($("#btn-wifi-back"));
            await view.clock.tick(200);
            await choose(3);
            assert.equal($("#btn-wifi-submit").disabled, false, name);
            assert.equal($("#btn-wifi-submit").textContent, "Continuer →", name);
            await view.clock.tick(16_000);
            assert.equal(view.modules.page.setupStep, 1, name);
            assert.equal($("#wifi-form").hidden, false, name);
            assert.equal($("#wifi-selected-ssid").textContent, hostile[3].ssid, name);
            assert.equal($("#wifi-error").childElementCount, 0, name);
            assert.equal($("#btn-wifi-submit").disabled, false, name);
            await view.close();
        }
        view = null;
    });

    test("two quick presses on the eye leave the password masked", async () => {
        await wizard();
        await choose(0);
        const toggle = $(".password-toggle");
        view.click(toggle);
        await view.clock.tick(50);
        view.click(toggle);
        await view.clock.tick(300);
        assert.equal($("#password").type, "password");
        assert.equal(toggle.getAttribute("aria-pressed"), "false");
        assert.ok(!toggle.classList.contains("visible"));
    });
});

describe("signalBars", () => {
    test("lights bars by threshold, green only from 80", async () => {
        view = await loadPage();
        const { signalBars } = view.modules.setup;
        const cases = [[100, 4, "accent"], [80, 4, "accent"], [79, 3, "text"], [60, 3, "text"],
                       [59, 2, "text"], [40, 2, "text"], [39, 1, "text"], [0, 1, "text"]];
        for (const [signal, lit, colour] of cases) {
            const holder = view.document.createElement("div");
            holder.innerHTML = signalBars(signal);
            const styles = [...holder.querySelectorAll("rect")].map((r) => r.getAttribute("style"));
            assert.equal(styles.filter((s) => s === `fill: var(--${colour})`).length, lit, String(signal));
            assert.equal(styles.filter((s) => s.includes("opacity: 0.3")).length, 4 - lit, String(signal));
        }
    });
});

describe("bridge line rules", () => {
    test("the wizard's and the settings' rules, line by line", async () => {
        view = await loadPage();
        const { wizardBridgesValid, settingsBridgesValid } = view.modules.bridges;
        const cases = [
            { text: "obfs4 192.168.1.1:1234 abcdef...", wizard: true, settings: true },
            { text: "  obfs4 10.0.0.1:443 AAAA+/== cert=x iat-mode=0  ", wizard: true, settings: true },
            { text: "obfs4 1.2.3.4:5 K\n\n   \nobfs4 5.6.7.8:9 L", wizard: true, settings: true },
            { text: "webtunnel example.org:443 url=https://example.org/x", wizard: false, settings: true },
            { text: "obfs4 bridge.example.org:443 ABCD", wizard: false, settings: true },
            { text: "obfs4 192.168.1.1 ABCD", wizard: false, settings: false },
            { text: "obfs4 192.168.1.1:1234", wizard: false, settings: false },
            { text: "obfs4 1.2.3.4:5 K\nsnowflake 1.2.3.4:5 K", wizard: false, settings: false },
            { text: "obfs4 1234.1.1.1:5 K", wizard: false, settings: true },
            { text: "obfs4 1.2.3.4:5 -K", wizard: false, settings: true },
        ];
        for (const { text, wizard, settings } of cases) {
            assert.equal(wizardBridgesValid(text), wizard, `wizard: ${JSON.stringify(text)}`);
            assert.equal(settingsBridgesValid(text), settings, `settings: ${JSON.stringify(text)}`);
        }
    });
});

describe("step 2 and the end", () => {
    // The wizard at step 2.
    async function bridgesStep(commands = {}) {
        await wizard({
            setup_wifi: () => ({ ok: true }),
            get_status: () => status({ setup_done: false, wifi_ssid: "HomeNet" }),
            setup_tier: () => ({ ok: true }),
            ...commands,
        });
        await choose(1);
        await submitWifi("pw");
        await view.clock.tick(1200);
        assert.ok($("#bridges"));
    }

    const banner = () => ({
        message: $("#bridges-error .error-message")?.textContent,
        buttons: [...view.document.querySelectorAll("#bridges-error button")].map((b) => b.dataset.action),
    });

    test("refuses a line the wizard's rule rejects, then sends valid lines and finishes", async () => {
        const bridges = [];
        await bridgesStep({ setup_bridges: (args) => { bridges.push(plain(args)); return { ok: true }; } });
        $("#bridges").value = "   \n  ";
        $("#bridges-form").requestSubmit();
        await view.settle();
        assert.deepEqual(bridges, []);

        $("#bridges").value = "webtunnel example.org:443 x";
        $("#bridges-form").requestSubmit();
        await view.settle();
        assert.deepEqual(banner(), { message: "Format de bridges invalide. Consultez bridges.torproject.org.", buttons: [] });
        assert.deepEqual(bridges, []);

        $("#bridges").value = "\nobfs4 1.2.3.4:5 AAA\n obfs4 5.6.7.8:9 BBB \n";
        $("#bridges-form").requestSubmit();
        await view.settle();
        assert.deepEqual(bridges, [{ bridges: "obfs4 1.2.3.4:5 AAA\n obfs4 5.6.7.8:9 BBB", skip: false }]);
        assert.deepEqual(plain(view.calls.find((c) => c.command === "setup_tier").args), { tier: 1, account: null });
        assert.equal(view.byId("setup-steps").hidden, true);
        await view.clock.tick(200);
        assert.equal($(".success-title").textContent, "Votre boîtier est configuré !");
        assert.equal($(".success-subtitle").textContent, "Votre boitier redémarre…");
        await view.clock.tick(2800);
        assert.equal(view.modules.page.currentScreen, "dashboard");
    });

    test("a refused Continue offers Retry and Back; a refused Skip only Back", async () => {
        await bridgesStep({
            setup_bridges: () => {
                throw refusal("box_refused", 'POST /api/bridges HTTP 400: {"error":"bridges_invalid","message":"Bad line"}',
                              { status: 400, box_error: "bridges_invalid", box_message: "Bad line" });
            },
        });
        $("#bridges").value = "obfs4 1.2.3.4:5 AAA";
        $("#bridges-form").requestSubmit();
        await view.settle();
        const invalid = "Format de bridges invalide. Consultez bridges.torproject.org.";
        assert.deepEqual(banner(), { message: invalid, buttons: ["retry", "back"] });
        assert.equal($("#btn-bridges-submit").textContent, "Continuer →");
        assert.equal($("#btn-bridges-skip").disabled, false);

        view.click($("#btn-bridges-skip"));
        await view.settle();
        assert.deepEqual(banner(), { message: invalid, buttons: ["back"] });
        assert.equal($("#btn-bridges-skip").textContent, "Passer");
        view.click($("#bridges-error .btn-retry"));
        await view.clock.tick(200);
        assert.equal(view.modules.page.setupStep, 1);
    });

    test("skip sends an empty text; a refused tier still shows the success view", async () => {
        const bridges = [];
        await bridgesStep({
            setup_bridges: (args) => { bridges.push(plain(args)); return { ok: true }; },
            setup_tier: () => {
                throw refusal("box_refused", 'POST /api/setup HTTP 409: {"error":"already_configured"}',
                              { status: 409, box_error: "already_configured" });
            },
        });
        view.click($("#btn-bridges-skip"));
        await view.clock.tick(200);
        assert.deepEqual(bridges, [{ bridges: "", skip: true }]);
        const logged = view.takeErrors();
        assert.equal(logged.length, 1);
        assert.match(logged[0], /^Setup finalize failed: [^]*already_configured/);
        assert.ok($(".setup-success"));
        await view.clock.tick(3000);
        assert.equal(view.modules.page.currentScreen, "dashboard");
        assert.equal(view.document.querySelector("#dashboard-content .status-badge").textContent.trim(), "Connecté");
    });

    test("a double press on Back builds step 1 once and scans once", async () => {
        await bridgesStep();
        view.click($("#btn-bridges-back"));
        view.click($("#btn-bridges-back"));
        await view.clock.tick(400);
        assert.equal(view.modules.page.setupStep, 1);
        assert.equal(view.document.querySelectorAll("#setup-content h2").length, 1);
        assert.deepEqual(view.sent().filter((c) => c === "scan_wifi"), ["scan_wifi", "scan_wifi"]);
    });

    // The success view leads to the dashboard 3 s later only if it is still what the page
    // shows: a box that went away meanwhile is waited for, and routed when it is back.
    test("the dashboard follows the success view only while it is shown", async () => {
        const cases = [
            { name: "box gone", meanwhile: () => view.emit("box-disconnected"), screen: "waiting",
              back: status(), then: "dashboard" },
            { name: "box gone and back not set up",
              meanwhile: () => {
                  view.emit("box-disconnected");
                  view.emit("status-updated", status({ setup_done: false }));
              },
              screen: "setup", back: status({ setup_done: false }), then: "setup" },
        ];
        for (const { name, meanwhile, screen, back, then } of cases) {
            await bridgesStep({ setup_bridges: () => ({ ok: true }) });
            view.click($("#btn-bridges-skip"));
            await view.clock.tick(1000);
            assert.ok($(".setup-success"), name);
            meanwhile();
            await view.clock.tick(2500);
            assert.equal(view.modules.page.currentScreen, screen, name);
            view.emit("status-updated", back);
            await view.clock.tick(200);
            assert.equal(view.modules.page.currentScreen, then, name);
            if (then === "setup") {
                assert.equal(view.modules.page.setupStep, 1, name);
                assert.ok($("#wifi-scan-area"), name);
            }
            await view.close();
        }
        view = null;
    });

    // The tray's settings opened over the success view: back before its time shows it until
    // the dashboard; back after it shows the dashboard at once.
    test("the settings opened over the success view lead back to it, or to the dashboard when due", async () => {
        for (const [away, screen] of [[1000, "setup"], [5000, "dashboard"]]) {
            await bridgesStep({ setup_bridges: () => ({ ok: true }), "autostart.is_enabled": () => false });
            view.click($("#btn-bridges-skip"));
            await view.clock.tick(500);
            view.emit("navigate-settings");
            await view.clock.tick(away);
            assert.equal(view.modules.page.currentScreen, "settings", `${away} ms`);
            view.click(view.byId("btn-back-dashboard"));
            assert.equal(view.modules.page.currentScreen, screen, `${away} ms`);
            await view.clock.tick(3000);
            assert.equal(view.modules.page.currentScreen, "dashboard", `${away} ms`);
            await view.close();
        }
        view = null;
    });

    test("a language change on the success view keeps it, in the other language", async () => {
        await bridgesStep({ setup_bridges: () => ({ ok: true }) });
        view.click($("#btn-bridges-skip"));
        await view.clock.tick(1000);
        view.click(view.document.querySelector('#lang-switcher [data-locale="en"]'));
        await view.clock.tick(200);
        assert.equal($(".success-title")?.textContent, "Your box is configured!");
        assert.equal($("#btn-bridges-skip"), null);
        await view.clock.tick(1800);
        assert.equal(view.modules.page.currentScreen, "dashboard");
        assert.deepEqual(view.sent().filter((c) => c.startsWith("setup_")),
                         ["setup_wifi", "setup_bridges", "setup_tier"]);
    });

    test("a step 2 rebuilt in another language while the bridges are sent shows them still sent", async () => {
        let answer;
        await bridgesStep({ setup_bridges: () => new Promise((resolve, reject) => { answer = { resolve, reject }; }) });
        view.click($("#btn-bridges-skip"));
        await view.settle();
        view.click(view.document.querySelector('#lang-switcher [data-locale="en"]'));
        await view.clock.tick(200);
        assert.equal($("h2").textContent, "obfs4 Bridges");
        assert.deepEqual(["#btn-bridges-back", "#btn-bridges-submit", "#btn-bridges-skip"].map((id) => $(id).disabled),
                         [true, true, true]);
        view.click($("#btn-bridges-skip"));
        answer.reject(refusal("box_refused", 'POST /api/bridges HTTP 400: {"error":"x","message":"Refused"}',
                              { status: 400, box_error: "x", box_message: "Refused" }));
        await view.settle();
        assert.deepEqual(banner(), { message: 'The box refused the request: "Refused"', buttons: ["back"] });
        assert.equal($("#btn-bridges-skip").textContent, "Skip");
        assert.equal($("#btn-bridges-skip").disabled, false);
        assert.deepEqual(view.sent().filter((c) => c === "setup_bridges"), ["setup_bridges"]);
    });

    test("the bridge site's link opens in the browser", async () => {
        await bridgesStep({ "opener.open_url": () => null });
        const event = new view.window.MouseEvent("click", { bubbles: true, cancelable: true });
        $("#bridges-link").dispatchEvent(event);
        await view.settle();
        assert.ok(event.defaultPrevented);
        assert.deepEqual(view.calls.filter((c) => c.command === "opener.open_url").map((c) => c.args.url),
                         ["https://bridges.torproject.org/bridges/en?transport=obfs4"]);
    });
});
