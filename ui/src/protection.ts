// Whether the box protects the traffic: not paused, and Tor bootstrapped (100 or more, as the
// box may count past it). The dashboard's badge, its Tor card and its new-identity button all
// say this one thing, as the tray does (src/state.cpp); both copies are held to the cases in
// tests/unit/protection-cases.json.
import type { BoxStatus } from "./types";

export const isProtected = (status: Pick<BoxStatus, "tor_bootstrap" | "paused">) =>
    !status.paused && status.tor_bootstrap >= 100;
