// The application-update toast: a check shortly after start-up, and a toast that leads to the
// settings screen when a newer version is offered.
import { announce } from "./announce";
import { checkAppUpdate, releaseAppUpdate } from "./backend";
import { byId } from "./dom";
import { translate } from "./i18n";
import { page } from "./state";

export async function checkAppUpdateInBackground(): Promise<void> {
    let update;
    try {
        update = await checkAppUpdate();
    } catch {
        return;
    }
    if (!update) return;
    // The settings screen checks again before installing: this offer is not kept.
    releaseAppUpdate(update).catch(() => undefined);
    showUpdateToast(update.version);
}

function showUpdateToast(version: string): void {
    const toast = byId("app-update-toast");
    const close = byId("app-update-toast-close");
    const message = translate("app_update.toast");
    const versionText = translate("app_update.toast_version", { version });
    byId("app-update-toast-msg").textContent = message;
    byId("app-update-toast-version").textContent = versionText;
    toast.classList.remove("toast-exit");
    toast.style.display = "flex";
    announce(`${message} ${versionText}`);

    const dismiss = () => {
        toast.removeEventListener("click", onToast);
        close.removeEventListener("click", onClose);
        toast.classList.add("toast-exit");
        setTimeout(() => {
            toast.style.display = "none";
        }, 200);
    };
    const onClose = (event: Event) => {
        event.stopPropagation();
        dismiss();
    };
    const onToast = () => {
        dismiss();
        page.openSettings();
    };
    close.addEventListener("click", onClose);
    toast.addEventListener("click", onToast);
}
