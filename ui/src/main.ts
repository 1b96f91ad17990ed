// The page's script. What runs at load: the event dispatcher of the bridge, the desktop-app
// input restrictions and the logos' fall-back when the icon cannot be loaded.
import "./bridge";

// F12, Ctrl+Shift+I/J/C and Ctrl+U would open developer tools or the page source.
function isBlockedKey(event: KeyboardEvent): boolean {
    if (event.key === "F12") return true;
    if (event.ctrlKey && event.shiftKey && ["I", "J", "C"].includes(event.key)) return true;
    return event.ctrlKey && event.key === "u";
}

document.addEventListener("contextmenu", (event) => event.preventDefault());
document.addEventListener("keydown", (event) => {
    if (isBlockedKey(event)) event.preventDefault();
});

// The content policy forbids inline handlers, so the logos hide themselves from here. The
// script runs after parsing, when an image may already have failed.
function hideBrokenLogo(logo: HTMLImageElement): void {
    const hide = () => {
        logo.style.display = "none";
    };
    if (logo.complete && logo.naturalWidth === 0) hide();
    else logo.addEventListener("error", hide, { once: true });
}

document.querySelectorAll<HTMLImageElement>("img.logo").forEach(hideBrokenLogo);
