// Calls the bridge must refuse at compile time: each line below fails `tsc` without its
// directive, and an unused directive fails it too, so the bridge's typing cannot loosen unseen.
import { invoke, listen } from "../src/bridge";

export async function refused(): Promise<void> {
    // @ts-expect-error a misspelt command
    await invoke<null>("get_stauts");
    // @ts-expect-error an operation the page does not call
    await invoke<null>("updater.install", { rid: 1 });
    // @ts-expect-error a command with arguments called without them
    await invoke<null>("set_language");
    // @ts-expect-error an argument of the wrong type
    await invoke<null>("setup_bridges", { bridges: "", skip: "no" });
    // @ts-expect-error an argument missing
    await invoke<null>("setup_wifi", { ssid: "HomeNet" });
    // @ts-expect-error a misspelt event
    await listen("status-update", () => undefined);
    // Accepted: a command's optional text left out, and a progress channel of the page's own.
    await invoke<null>("setup_tier", { tier: 2 });
    await listen("app-update-progress-3", () => undefined);
}
