// The page in its window: the content policy it runs under, the files served from the
// program, and the window's fixed size.

import assert from "node:assert/strict";
import { after, afterEach, before, describe, it } from "node:test";

import { cleanSlate } from "./lib/clean-slate.mjs";
import { poll } from "./lib/poll.mjs";
import { reloadPage } from "./lib/screen.mjs";
import { closeApp, openApp } from "./lib/webdriver.mjs";

let app;
before(async () => {
    await cleanSlate();
    app = await openApp("page");
});
after(() => closeApp(app ?? {}));
afterEach(async (t) => {
    await app.session.screenshot(`page-${t.name}`);
});

describe("content policy", () => {
    it("does not run an inline script added to the document", async () => {
        const outcome = await app.session.executeAsync(
            `const done = arguments[0];
             window.__inlineRan = false;
             document.addEventListener("securitypolicyviolation", (event) => {
                 done({ ran: window.__inlineRan, directive: event.effectiveDirective });
             }, { once: true });
             const script = document.createElement("script");
             script.textContent = "window.__inlineRan = true;";
             document.body.append(script);
             // An inline script that may run runs during the insertion.
             if (window.__inlineRan) done({ ran: true, directive: null });`);
        assert.equal(outcome.ran, false);
        assert.match(outcome.directive, /^script-src/);
    });

    it("loads no frame, not even one of the page's own", async () => {
        const outcome = await app.session.executeAsync(
            `const done = arguments[0];
             document.addEventListener("securitypolicyviolation", (event) => {
                 done({ directive: event.effectiveDirective, blocked: event.blockedURI });
             }, { once: true });
             const frame = document.createElement("iframe");
             frame.src = "veydra://app/index.html";
             document.body.append(frame);
             setTimeout(() => done({ directive: null }), 3000);`);
        await app.session.execute("document.querySelectorAll('iframe').forEach((f) => f.remove());");
        assert.equal(outcome.directive, "frame-src");
    });

    it("applies a style attribute, and refuses a style element", async () => {
        const outcome = await app.session.executeAsync(
            `const done = arguments[0];
             const element = document.createElement("div");
             element.id = "e2e-styled";
             element.setAttribute("style", "color: rgb(1, 2, 3)");
             document.body.append(element);
             document.addEventListener("securitypolicyviolation", (event) => {
                 const computed = getComputedStyle(element);
                 const found = { color: computed.color, marginLeft: computed.marginLeft,
                                 directive: event.effectiveDirective };
                 element.remove();
                 sheet.remove();
                 done(found);
             }, { once: true });
             const sheet = document.createElement("style");
             sheet.textContent = "#e2e-styled { margin-left: 7px; }";
             document.head.append(sheet);`);
        assert.deepEqual(outcome, { color: "rgb(1, 2, 3)", marginLeft: "0px",
                                    directive: "style-src-elem" });
    });

    // Each element the page never uses, added as a script injected into it would: refused,
    // and reported with the policy the page was served with.
    const refused = (markup) => app.session.executeAsync(
        `const [markup, done] = arguments;
         const holder = document.createElement("div");
         document.addEventListener("securitypolicyviolation", (event) => {
             holder.remove();
             done({ directive: event.effectiveDirective, policy: event.originalPolicy,
                    base: document.baseURI });
         }, { once: true });
         holder.innerHTML = markup;
         document.body.append(holder);
         setTimeout(() => done({ directive: null, base: document.baseURI }), 3000);`, markup);

    it("refuses an object and a base address, and reports them", async () => {
        const object = await refused('<object data="veydra://app/assets/icon.png"></object>');
        assert.equal(object.directive, "object-src");
        const base = await refused('<base href="https://example.org/">');
        assert.equal(base.directive, "base-uri");
        assert.ok(base.base.startsWith("veydra://app/"), base.base);
        const directives = new Map(object.policy.split(";").map((part) => {
            const [name, ...sources] = part.trim().split(/\s+/);
            return [name, sources.join(" ")];
        }));
        for (const closed of ["default-src", "connect-src", "frame-src", "object-src",
                              "base-uri", "form-action", "frame-ancestors"]) {
            assert.equal(directives.get(closed), "'none'", closed);
        }
        assert.equal(directives.get("script-src"), "'self'");
    });
});

describe("page files", () => {
    it("answers an unknown path with the document", async (t) => {
        t.after(() => reloadPage(app.session));
        const unknown = "veydra://app/no/such/page";
        await app.session.navigate(unknown);
        await app.session.waitForPage();
        const page = await app.session.execute(
            `return { url: location.href, title: document.title,
                      waiting: document.getElementById("waiting-screen") !== null };`);
        assert.deepEqual(page, { url: unknown, title: "Veydra", waiting: true });
    });
});

describe("window", () => {
    const viewport = () => app.session.execute(
        "return { width: innerWidth, height: innerHeight, screenWidth: screen.width, " +
        "screenHeight: screen.height };");

    it("opens at 480 × 680, centred", async () => {
        const rect = await app.session.windowRect();
        const page = await viewport();
        assert.deepEqual({ width: rect.width, height: rect.height }, { width: 480, height: 680 });
        assert.deepEqual({ width: page.width, height: page.height }, { width: 480, height: 680 });
        assert.deepEqual({ x: rect.x, y: rect.y },
                         { x: (page.screenWidth - 480) / 2, y: (page.screenHeight - 680) / 2 });
    });

    // The program may take an asked size for a moment before it puts its own back.
    const expectFixedSize = async (asked) => {
        const settled = async () => {
            const rect = await app.session.windowRect();
            const page = await viewport();
            return rect.width === 480 && rect.height === 680 && page.width === 480 &&
                page.height === 680;
        };
        await poll(`the window to be 480 × 680 again after ${asked}`, settled, { timeout: 3000 });
    };
    // Puts the size back should a test have changed it.
    const restoreSize = async () => {
        try {
            await app.session.setWindowRect({ width: 480, height: 680 });
        } catch {
            // a window that cannot be resized at all
        }
    };

    it("keeps its size when WebDriver asks for another", async (t) => {
        t.after(restoreSize);
        for (const size of [{ width: 640, height: 900 }, { width: 400, height: 560 }]) {
            try {
                await app.session.setWindowRect(size);
            } catch {
                // refusing is as good as ignoring
            }
            await expectFixedSize(`set-window-rect ${size.width} × ${size.height}`);
        }
    });

    it("keeps its size when the page asks for another", async (t) => {
        t.after(restoreSize);
        // A resize would show as a "resize" event soon after the request; none is expected, so
        // the page watches for one during a second.
        const resized = await app.session.executeAsync(
            `const done = arguments[0];
             const timer = setTimeout(() => done(false), 1000);
             window.addEventListener("resize", () => {
                 clearTimeout(timer);
                 done(true);
             }, { once: true });
             window.resizeTo(700, 900);`);
        assert.equal(resized, false, "the page resized the window");
        await expectFixedSize("window.resizeTo(700, 900)");
    });
});

describe("local storage", () => {
    it("keeps what the page stored across a restart of the program", async () => {
        const value = `kept-${Date.now()}`;
        await app.session.execute(`localStorage.setItem("e2e-kept", arguments[0]);`, value);
        await closeApp(app);
        app = await openApp("page-restarted");
        assert.equal(await app.session.execute(`return localStorage.getItem("e2e-kept");`), value);
    });
});
