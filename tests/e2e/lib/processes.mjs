// The processes a program started, read from /proc.

import { readdirSync, readFileSync } from "node:fs";

// `root` and every process below it, each as {pid, name}, `root` first.
export function processTree(root) {
    const children = new Map();
    for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
            const close = stat.lastIndexOf(")");
            const ppid = +stat.slice(close + 2).split(" ")[1];
            const child = { pid: +entry, name: stat.slice(stat.indexOf("(") + 1, close) };
            children.set(ppid, [...(children.get(ppid) ?? []), child]);
        } catch {
            // ended meanwhile
        }
    }
    const found = [{ pid: root, name: null }];
    for (let i = 0; i < found.length; ++i) found.push(...(children.get(found[i].pid) ?? []));
    return found;
}
