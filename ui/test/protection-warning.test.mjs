// The desktop notification when protection drops while the window is not looked at.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage, status } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

// A page whose window has the focus or not, the kill switch on or off, the box connected.
async function page({ focused, killSwitch, locale }) {
    view = await loadPage({
        storage: locale ? { "veydra-locale": locale } : {},
        commands: { is_kill_switch_enabled: () => killSwitch, "notifications.notify": () => 1 },
    });
    view.document.hasFocus = () => focused;
    view.emit("status-updated", status());
    return view;
}

const notified = () => view.calls.filter((c) => c.command === "notifications.notify")
    .map((c) => c.args.title);

describe("protection warning", () => {
    test("says what the disconnection means, in the page's language, unless the window has the focus",
         async () => {
        const cases = [
            { focused: false, killSwitch: false, locale: null, expected: ["Veydra : boîtier déconnecté — votre trafic n'est plus protégé"] },
            { focused: false, killSwitch: true, locale: null, expected: ["Veydra : boîtier déconnecté — votre trafic est bloqué"] },
            { focused: false, killSwitch: false, locale: "en", expected: ["Veydra: box disconnected — your traffic is no longer protected"] },
            { focused: false, killSwitch: true, locale: "en", expected: ["Veydra: box disconnected — your traffic is blocked"] },
            { focused: true, killSwitch: false, locale: null, expected: [] },
        ];
        for (const c of cases) {
            await page(c);
            view.emit("box-disconnected");
            await view.settle();
            assert.deepEqual(notified(), c.expected, JSON.stringify(c));
            await view.close();
        }
        view = null;
    });

    test("once per disconnection", async () => {
        await page({ focused: false, killSwitch: false });
        view.emit("box-disconnected");
        view.emit("box-disconnected");
        await view.settle();
        assert.equal(notified().length, 1);
        view.emit("box-connected");
        view.emit("status-updated", status());
        view.emit("box-disconnected");
        await view.settle();
        assert.equal(notified().length, 2);
    });
});
