// What every test file starts from, whatever the files before it did or failed to undo: the
// ready box on its plugged-in link, no firewall rule in the tests' namespace, and the program's
// files as before its first start. Each file calls it in its `before`, while none of its
// programs runs.

import { resetBox } from "./box.mjs";
import { assertPrivateNetwork, resetFirewall } from "./host.mjs";
import { linkPresent, plugIn } from "./link.mjs";
import { forgetProgramFiles } from "./program-files.mjs";

export async function cleanSlate() {
    assertPrivateNetwork();
    if (!(await linkPresent())) await plugIn();
    await resetBox();
    await resetFirewall();
    forgetProgramFiles();
}
