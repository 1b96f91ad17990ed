// The settings screen's two update checks: the application's own (the self-update
// facility) and the box's. Each check clears what an earlier one left, shows its result in
// its status line and, when an update is offered, an install button.
import { checkAppUpdate, downloadAndInstallAppUpdate, piUpdateApply, piUpdateCheck } from "../backend";
import { element, spinnerMarkup } from "../dom";
import { mapError } from "../errors";
import { translate } from "../i18n";
import { confirmAction, showToast } from "../shell";

const spinnerLabel = (label = "") => `${spinnerMarkup(14)}${label ? ` ${label}` : ""}`;

// A check's result in its status line: "available" (with the version), "ok" or "error".
function showCheckResult(line: HTMLElement, kind: "available" | "ok" | "error", text: string): void {
    line.className = `update-status-line update-${kind}`;
    line.textContent = text;
}

// Runs a check behind its button: spinner meanwhile, the status line and the install button
// of an earlier check cleared first.
async function runCheck(container: HTMLElement, buttonId: string, lineId: string,
                        check: (line: HTMLElement) => Promise<void>): Promise<void> {
    const button = element<HTMLButtonElement>(container, buttonId);
    const line = element(container, lineId);
    button.disabled = true;
    button.innerHTML = spinnerLabel();
    line.className = "update-status-line";
    line.textContent = "";
    for (const leftover of container.querySelectorAll(`[data-update-of="${lineId}"]`)) leftover.remove();
    try {
        await check(line);
    } finally {
        button.disabled = false;
        button.textContent = translate("settings.check_update");
    }
}

function installButton(lineId: string, id: string, label: string): HTMLButtonElement {
    const button = document.createElement("button");
    button.type = "button";
    button.id = id;
    button.className = "btn-primary btn-block";
    button.dataset["updateOf"] = lineId;
    button.textContent = label;
    return button;
}

export function bindUpdates(container: HTMLElement): void {
    element(container, "btn-check-update").addEventListener("click", () =>
        void runCheck(container, "btn-check-update", "app-update-status", (line) =>
            checkApplication(line)));
    element(container, "btn-check-pi-update").addEventListener("click", () =>
        void runCheck(container, "btn-check-pi-update", "pi-update-status", (line) =>
            checkBox(line)));
}

async function checkApplication(line: HTMLElement): Promise<void> {
    let update;
    try {
        update = await checkAppUpdate();
    } catch {
        showCheckResult(line, "error", translate("settings.update_error"));
        return;
    }
    if (!update) {
        showCheckResult(line, "ok", translate("settings.up_to_date"));
        return;
    }
    const offer = update;
    showCheckResult(line, "available", `${translate("settings.update_available")} (v${offer.version})`);
    const label = translate("settings.app_update_install");
    const install = installButton(line.id, "btn-install-app-update", label);
    line.after(install);
    install.addEventListener("click", async () => {
        const confirmed = await confirmAction(translate("settings.app_update_warning"), label, null, "accent");
        if (!confirmed) return;
        install.disabled = true;
        install.innerHTML = spinnerLabel(translate("settings.app_update_downloading"));
        try {
            await downloadAndInstallAppUpdate(offer, (progress) => {
                if (progress.event === "Finished") {
                    install.innerHTML = spinnerLabel(translate("settings.app_update_installing"));
                }
            });
        } catch (error) {
            install.disabled = false;
            install.textContent = label;
            showToast(mapError(error).message);
        }
    });
}

async function checkBox(line: HTMLElement): Promise<void> {
    let reply;
    try {
        reply = await piUpdateCheck();
    } catch {
        showCheckResult(line, "error", translate("settings.update_error"));
        return;
    }
    if (reply?.available !== true) {
        showCheckResult(line, "ok", translate("settings.pi_up_to_date"));
        return;
    }
    showCheckResult(line, "available",
                    `${translate("settings.pi_update_available")} (v${reply.version ?? ""})`);
    const label = translate("dashboard.update_install");
    const install = installButton(line.id, "btn-install-pi-update", label);
    if (reply.changelog) {
        const changelog = document.createElement("div");
        changelog.className = "changelog";
        changelog.dataset["updateOf"] = line.id;
        changelog.textContent = reply.changelog;
        line.after(changelog, install);
    } else {
        line.after(install);
    }
    install.addEventListener("click", async () => {
        const confirmed = await confirmAction(translate("dashboard.pi_update_warning"), label, null, "warning");
        if (!confirmed) return;
        install.disabled = true;
        install.innerHTML = spinnerLabel();
        try {
            await piUpdateApply();
        } catch (error) {
            install.disabled = false;
            install.textContent = label;
            showToast(mapError(error).message);
            return;
        }
        install.classList.add("btn-success");
        install.textContent = translate("settings.pi_update_rebooting");
        showToast(translate("dashboard.pi_update_installed"));
    });
}
