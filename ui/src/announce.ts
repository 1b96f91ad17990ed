// Tells screen readers what changed on the screen (the box connected or gone, protection on,
// starting or paused) through a polite live region; a state said once is not said again until
// another one came between.
let lastAnnounced = "";

export function announce(text: string): void {
    if (text === lastAnnounced) return;
    lastAnnounced = text;
    const region = document.getElementById("announcer");
    if (region) region.textContent = text;
}
