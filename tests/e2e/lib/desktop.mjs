// The desktop session's services on the tests' session bus (tests/e2e/desktop_services.cpp):
// a notification service that records what it is asked to show, and a tray host.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { poll } from "./poll.mjs";
import { waitForExit } from "./webdriver.mjs";

const servicesPath = process.env.VEYDRA_DESKTOP_SERVICES;

// Starts the services named by `options` ("--notifications", "--tray-host") and resolves once
// their names are owned. `notifications` fills with {app_name, summary, body} as they come.
export async function startDesktopServices(...options) {
    if (!servicesPath) throw new Error("no desktop services: run the tests through tests/e2e/run");
    const child = spawn(servicesPath, options, { stdio: ["ignore", "pipe", "inherit"] });
    const services = { child, ready: false, notifications: [] };
    createInterface({ input: child.stdout }).on("line", (line) => {
        if (line === "ready") services.ready = true;
        else services.notifications.push(JSON.parse(line));
    });
    await poll("the desktop services", () => services.ready || child.exitCode !== null);
    if (!services.ready) throw new Error(`desktop services ended with ${child.exitCode}`);
    return services;
}

export async function stopDesktopServices(services) {
    if (!services || services.child.exitCode !== null) return;
    services.child.kill("SIGTERM");
    await waitForExit(services.child.pid);
}
