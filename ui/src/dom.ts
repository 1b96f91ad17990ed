// Small DOM helpers shared by the screens.

// `text` made safe to place into markup, between tags or inside a quoted attribute.
export function escapeHtml(text: string): string {
    const holder = document.createElement("div");
    holder.textContent = text;
    return holder.innerHTML.replaceAll('"', "&quot;").replaceAll("'", "&#39;");
}

// The element with that id (one of the page's own, a plain name) below `root`, or null. Screens
// look their elements up within their own container, so that two screens using the same id
// cannot act on each other's.
export function find<T extends HTMLElement = HTMLElement>(root: ParentNode, id: string): T | null {
    return root.querySelector<T>(`#${id}`);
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

export const delay = (ms: number): Promise<void> =>
    new Promise((resolve) => setTimeout(resolve, ms));
