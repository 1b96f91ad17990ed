// Tells screen readers what changed on the screen (the box connected or gone, protection on,
// starting or paused) through a polite live region; a state said once is not said again until
// another one came between.
//
// Each announcement is a paragraph of its own, put in place of the last: WebKitGTK tells
// screen readers of a live region's change only when an element comes into it, and new text
// in the element already there goes unsaid.
let lastAnnounced = "";

export function announce(text: string): void {
    if (text === lastAnnounced) return;
    lastAnnounced = text;
    const region = document.getElementById("announcer");
    if (!region) return;
    const line = document.createElement("p");
    line.textContent = text;
    region.replaceChildren(line);
}
