// The firewall of the tests' own network namespace: whether the kill switch holds, judged on the
// wire first (lib/wire.mjs) and by its nftables table second, and other programs' rules beside
// it (an administrator's iptables rules, ufw). Every call first makes sure it runs in the
// host-side namespace of scripts/with-box, never in the machine's initial one.

import { execFile } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { assertPrivateNetwork, probe } from "./wire.mjs";

export { assertPrivateNetwork };

const run = promisify(execFile);

// Runs a firewall tool (iptables, ip6tables, their -save forms, nft) in this namespace;
// resolves with its standard output.
export async function firewallTool(tool, ...args) {
    assertPrivateNetwork();
    return (await run(tool, args)).stdout;
}

// Loads rules written in nftables' language, as `nft -f` reads them.
export function loadNftables(text) {
    assertPrivateNetwork();
    return new Promise((resolve, reject) => {
        const child = execFile("nft", ["-f", "-"], (error) => (error ? reject(error) : resolve()));
        child.stdin.end(text);
    });
}

// Takes every rule out of this namespace's firewall, as scripts/with-box made it: the kill
// switch's table, an administrator's rules, ufw's. iptables, ip6tables and ufw here are
// nftables' front ends (iptables-nft), so one flush of nftables' rule set takes them all.
export async function resetFirewall() {
    await firewallTool("nft", "flush", "ruleset");
}

// The switch's own table, as `nft list table` prints it, or null while there is none. The
// table is inet (IPv4 and IPv6), or ip on a kernel without the inet family.
export async function killSwitchTable() {
    for (const family of ["inet", "ip"]) {
        try {
            return await firewallTool("nft", "list", "table", family, "veydra_kill_switch");
        } catch {
            // no such table in this family
        }
    }
    return null;
}

// Whether the switch holds: nothing the host sends gets out, IPv4 and IPv6, and its table is
// there.
export async function killSwitchOn() {
    const out = await probe("host");
    return Object.values(out).every((got) => !got) && (await killSwitchTable()) !== null;
}

// Whether anything of the switch is left: a probe held back or its table.
export async function anyKillSwitchDrop() {
    const out = await probe("host");
    return Object.values(out).some((got) => !got) || (await killSwitchTable()) !== null;
}

// Every rule of iptables and ip6tables as their -save forms print them, without what changes
// by itself (the comment lines with their dates, the packet and byte counters).
export async function iptablesRules() {
    const save = async (tool) => (await firewallTool(tool))
        .split("\n")
        .filter((line) => line.length > 0 && !line.startsWith("#"))
        .map((line) => line.replace(/\[\d+:\d+\]/g, "[]"));
    return { ipv4: await save("iptables-save"), ipv6: await save("ip6tables-save") };
}

// ufw, Debian's own, run in this namespace on a private copy of its settings: it writes its
// ENABLED flag and rules files under /etc/ufw and its lock under /run, and the machine's own
// must never change. Each run gets a mount namespace of its own where the copy is bound over
// /etc/ufw and an empty /run over /run; the copy lasts for this process.
let ufwSettings = null;

export async function ufw(...args) {
    assertPrivateNetwork();
    if (!ufwSettings) {
        ufwSettings = path.join(mkdtempSync(path.join(tmpdir(), "veydra-ufw-")), "ufw");
        cpSync("/etc/ufw", ufwSettings, { recursive: true, preserveTimestamps: true });
        process.once("exit", () => rmSync(path.dirname(ufwSettings), { recursive: true, force: true }));
    }
    const script = 'mount --bind "$1" /etc/ufw && mount -t tmpfs run /run && shift && exec ufw "$@"';
    return (await run("unshare", ["--mount", "sh", "-c", script, "sh", ufwSettings, ...args])).stdout;
}
