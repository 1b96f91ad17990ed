// Small DOM helpers shared by the screens.

// `text` made safe to place into markup, between tags or inside a quoted attribute.
export function escapeHtml(text: string): string {
    const holder = document.createElement("div");
    holder.textContent = text;
    return holder.innerHTML.replaceAll('"', "&quot;").replaceAll("'", "&#39;");
}

// The element with that id (one of the page's own, a plain name) below `root`, or null. Screens
// look their elements up within their own container, so that two screens using the same id
// cannot act on each other's. An attribute selector, because some engines answer "#id" from
// the document's first element of that id and then find it outside `root`.
export function find<T extends HTMLElement = HTMLElement>(root: ParentNode, id: string): T | null {
    return root.querySelector<T>(`[id="${id}"]`);
}

// The element with that id below `root`, which the caller has just built there.
export function element<T extends HTMLElement = HTMLElement>(root: ParentNode, id: string): T {
    const found = find<T>(root, id);
    if (!found) throw new Error(`no #${id} where it was built`);
    return found;
}

// The element with that id in the document; the page's skeleton guarantees it exists.
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
    const element = document.getElementById(id);
    if (!element) throw new Error(`the page has no #${id}`);
    return element as T;
}

// Runs `done` once when `element`'s animation ends, or after `ms` should none run (reduced
// motion, a hidden element, or no animation support at all).
export function afterAnimation(element: HTMLElement, ms: number, done: () => void): void {
    let finished = false;
    const finish = () => {
        if (finished) return;
        finished = true;
        element.removeEventListener("animationend", onEnd);
        clearTimeout(timer);
        done();
    };
    const onEnd = (event: AnimationEvent) => {
        if (event.target === element) finish();
    };
    element.addEventListener("animationend", onEnd);
    const timer = setTimeout(finish, ms + 50);
}

// Puts `markup` into `container`, keeping the elements that are still there (the same tag and
// id in the same place) and changing only their attributes and texts; whatever differs is
// replaced on its own, its siblings and ancestors kept. A screen rebuilt from every status
// then costs the browser the few values that moved, the focus stays where it was, and a
// running animation (a card's glow) goes on.
export function renderInto(container: HTMLElement, markup: string): void {
    const template = document.createElement("template");
    template.innerHTML = markup;
    reconcile(container, template.content);
}

const sameKind = (a: Node, b: Node) =>
    a.nodeType === b.nodeType && a.nodeName === b.nodeName &&
    (!(a instanceof Element) || a.id === (b as Element).id);

function reconcile(current: Node, wanted: Node): void {
    const want = [...wanted.childNodes];  // taken out of `wanted` as they are used
    want.forEach((b, i) => {
        const a = current.childNodes[i];
        if (!a) {
            current.appendChild(b);
        } else if (!sameKind(a, b)) {
            current.replaceChild(b, a);
        } else if (a instanceof Element) {
            patchAttributes(a, b as Element);
            reconcile(a, b);
        } else if (a.nodeValue !== b.nodeValue) {
            a.nodeValue = b.nodeValue;
        }
    });
    while (current.childNodes.length > want.length) current.lastChild?.remove();
}

function patchAttributes(current: Element, wanted: Element): void {
    for (const { name } of [...current.attributes]) {
        if (!wanted.hasAttribute(name)) current.removeAttribute(name);
    }
    for (const { name, value } of wanted.attributes) {
        if (current.getAttribute(name) !== value) current.setAttribute(name, value);
    }
}

// The page's turning ring, at one of its sizes, for buttons and lists that wait.
export const spinnerMarkup = (size: 14 | 16 | 20) =>
    `<span class="spinner spinner-${size}" aria-hidden="true"></span>`;

const fadeOutMs = 150;
const fadeInMs = 200;

// Tells whether the change of an element's content it was made for is still the latest.
export type Latest = () => boolean;

// The change of each element's content asked last. A change asked while an earlier one still
// waits (behind its fade, or for the back end's answer) supersedes it: the earlier one then
// never lands, and what the user asked last is what stays.
const lastChange = new WeakMap<Element, object>();

function claim(element: Element): Latest {
    const change = {};
    lastChange.set(element, change);
    return () => lastChange.get(element) === change;
}

// Fades the element out (150 ms, rising), then runs `then`, unless another change of the
// element was asked meanwhile.
export function fadeOut(element: HTMLElement, then: () => void): Latest {
    const latest = claim(element);
    element.classList.add("fade-out");
    setTimeout(() => {
        if (!latest()) return;
        element.classList.remove("fade-out");
        then();
    }, fadeOutMs);
    return latest;
}

// Changes the element at once, superseding any change still waiting for its fade.
export function changeNow(element: HTMLElement, change: () => void): Latest {
    const latest = claim(element);
    element.classList.remove("fade-out");
    change();
    return latest;
}

// Fades the element in (200 ms, rising from below).
export function fadeIn(element: HTMLElement): void {
    element.classList.add("fade-in");
    setTimeout(() => element.classList.remove("fade-in"), fadeInMs);
}

export const delay = (ms: number): Promise<void> =>
    new Promise((resolve) => setTimeout(resolve, ms));
