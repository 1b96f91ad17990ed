// A desktop notification when protection drops while nobody looks at the window: the box
// went away, and the traffic is now unprotected, or blocked when the kill switch is on.
import { isKillSwitchEnabled, notify } from "./backend";
import { translate } from "./i18n";

// One warning per disconnection: the next is possible once the box is back.
let warned = false;

export function boxIsBack(): void {
    warned = false;
}

export async function warnProtectionDropped(): Promise<void> {
    if (warned || document.hasFocus()) return;
    warned = true;
    let blocked = false;
    try {
        blocked = await isKillSwitchEnabled();
    } catch {
        // not known: the user is told the worse case
    }
    const text = translate(blocked ? "notify.disconnected_blocked" : "notify.disconnected");
    notify(text).catch((error: unknown) => console.error("Notification failed:", error));
}
