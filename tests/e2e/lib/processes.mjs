// The processes on the machine, and those a program started, read from /proc.

import { readdirSync, readFileSync } from "node:fs";

// Every process, each as {pid, ppid, name}.
export function processes() {
    const found = [];
    for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
            const close = stat.lastIndexOf(")");
            found.push({ pid: +entry, ppid: +stat.slice(close + 2).split(" ")[1],
                         name: stat.slice(stat.indexOf("(") + 1, close) });
        } catch {
            // ended meanwhile
        }
    }
    return found;
}

// `root` and every process below it, each as {pid, name}, `root` first.
export function processTree(root) {
    const children = new Map();
    for (const { pid, ppid, name } of processes()) {
        children.set(ppid, [...(children.get(ppid) ?? []), { pid, name }]);
    }
    const found = [{ pid: root, name: null }];
    for (let i = 0; i < found.length; ++i) found.push(...(children.get(found[i].pid) ?? []));
    return found;
}

const mapsWebKit = (pid) => {
    try {
        return /libwebkit2gtk|libjavascriptcoregtk/.test(readFileSync(`/proc/${pid}/maps`, "utf8"));
    } catch {
        return false;  // ended meanwhile
    }
};

// How many processes outside `ours` (a set of PIDs) map WebKit's libraries: other programs'
// windows and their web processes (a benchmark's floor, a test's program). While they run, a
// share of the library pages counts against them, and the PSS of ours drops; anonymous memory
// (heap, script engine, decoded images) does not move with them.
export function webKitProcessesBesides(ours) {
    return processes().filter(({ pid }) => !ours.has(pid) && mapsWebKit(pid)).length;
}
