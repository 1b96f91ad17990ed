// The settings screen, built anew each time it is entered.
import { byId } from "../dom";

export function renderSettings(): void {
    byId("settings-content").replaceChildren();
}
