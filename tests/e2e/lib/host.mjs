// The firewall of the tests' own network namespace. Every call first makes sure it runs in
// the host-side namespace of scripts/with-box, never in the machine's initial one.

import { execFile } from "node:child_process";
import { statSync } from "node:fs";
import { promisify } from "node:util";

const run = promisify(execFile);

function namespaceInode(pid) {
    return statSync(`/proc/${pid}/ns/net`, { bigint: true }).ino;
}

// The initial namespace is PID 1's, or, when PID 1 cannot be inspected, PID 2's (the kernel's
// thread parent lives there).
function initialNamespaceInode() {
    for (const pid of [1, 2]) {
        try {
            return namespaceInode(pid);
        } catch {
            // not readable here
        }
    }
    return null;
}

export function assertPrivateNetwork() {
    if (!process.env.VEYDRA_HOST_NS) throw new Error("not in the namespace of scripts/with-box");
    const initial = initialNamespaceInode();
    if (initial === null) throw new Error("cannot tell the initial network namespace; refusing");
    if (namespaceInode("self") === initial) {
        throw new Error("in the initial network namespace; refusing to touch the firewall");
    }
}

// The rules of the OUTPUT chain, as `iptables -S OUTPUT` (or ip6tables') lists them.
export async function outputRules(tool = "iptables") {
    assertPrivateNetwork();
    const { stdout } = await run(tool, ["-S", "OUTPUT"]);
    return stdout.split("\n").filter((line) => line.length > 0);
}

// The kill switch's three rules as iptables lists them.
export const killSwitchRules = [
    "-A OUTPUT -o lo -j ACCEPT",
    "-A OUTPUT -d 192.168.100.1/32 -j ACCEPT",
    "-A OUTPUT -j DROP",
];

// The kill switch's two IPv6 rules: the box speaks IPv4 only.
export const killSwitch6Rules = [
    "-A OUTPUT -o lo -j ACCEPT",
    "-A OUTPUT -j DROP",
];

// Whether all of the switch's rules, IPv4 and IPv6, are in place.
export async function killSwitchOn() {
    const [rules, rules6] = await Promise.all([outputRules(), outputRules("ip6tables")]);
    return killSwitchRules.every((rule) => rules.includes(rule)) &&
        killSwitch6Rules.every((rule) => rules6.includes(rule));
}

// Whether any of the switch's drop rules is left, IPv4 or IPv6.
export async function anyKillSwitchDrop() {
    const [rules, rules6] = await Promise.all([outputRules(), outputRules("ip6tables")]);
    return rules.includes("-A OUTPUT -j DROP") || rules6.includes("-A OUTPUT -j DROP");
}
