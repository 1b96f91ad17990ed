// The page harness itself: what the page reports as an error fails the test that did not
// take it.
import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

import { loadPage } from "../test-support/page.mjs";

let view;
afterEach(() => view?.close());

describe("errors the page reports", () => {
    // Each way a page reports an error, caused from inside the page as a handler would.
    const cases = [
        { name: "console.error", cause: (window) => window.eval('console.error("Save failed:", "x")'),
          reported: /^Save failed: x$/ },
        { name: "a listener that throws", cause: (window) => {
              window.eval('document.body.addEventListener("click", () => { throw new Error("boom"); })');
              window.document.body.dispatchEvent(new window.MouseEvent("click"));
          },
          reported: /^uncaught Error: boom/ },
    ];

    test("fail the test when the page is closed, unless the test took them", async () => {
        for (const { name, cause, reported } of cases) {
            view = await loadPage();
            cause(view.window);
            await assert.rejects(view.close(), /the page reported errors the test did not expect/, name);

            view = await loadPage();
            cause(view.window);
            const taken = view.takeErrors();
            assert.equal(taken.length, 1, name);
            assert.match(taken[0], reported, name);
            await view.close();
        }
        view = null;
    });

    test("a page that reports nothing closes cleanly", async () => {
        view = await loadPage();
        assert.deepEqual(view.takeErrors(), []);
    });
});
