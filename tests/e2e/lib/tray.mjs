// The program's tray icon as the desktop sees it on the session bus: a StatusNotifierItem
// with a dbusmenu, read and clicked with gdbus.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

export const itemPath = "/org/ayatana/NotificationItem/veydra";
const itemInterface = "org.kde.StatusNotifierItem";

// Reads gdbus's output: GVariant text with type annotations, into plain values (tuples and
// arrays as arrays, dictionaries as objects, variants as their content).
export function parseGVariant(text) {
    let at = 0;
    const fail = (what) => {
        throw new Error(`GVariant text: ${what} at ${at} in ${text}`);
    };
    const space = () => {
        while (/\s/.test(text[at] ?? "")) ++at;
    };
    const expect = (char) => {
        space();
        if (text[at] !== char) fail(`expected ${char}`);
        ++at;
    };
    // One complete type of an "@type" annotation.
    const skipType = () => {
        const c = text[at++];
        if (c === "a" || c === "m") return skipType();
        if (c === "(") {
            while (text[at] !== ")") skipType();
            ++at;
        } else if (c === "{") {
            skipType();
            skipType();
            expect("}");
        } else if (!/[bynqiuxthdsogv*?r]/.test(c ?? "")) {
            fail("bad type");
        }
    };
    const escapes = { n: "\n", t: "\t", r: "\r", f: "\f", v: "\v", a: "\x07", b: "\b" };
    const string = () => {
        const quote = text[at++];
        let out = "";
        while (text[at] !== quote) {
            if (at >= text.length) fail("unterminated string");
            let c = text[at++];
            if (c === "\\") {
                c = text[at++];
                if (c === "u" || c === "U") {
                    const digits = c === "u" ? 4 : 8;
                    c = String.fromCodePoint(parseInt(text.slice(at, at + digits), 16));
                    at += digits;
                } else {
                    c = escapes[c] ?? c;
                }
            }
            out += c;
        }
        ++at;
        return out;
    };
    const sequence = (close) => {
        ++at;
        const items = [];
        for (;;) {
            space();
            if (text[at] === close) break;
            items.push(value());
            space();
            if (text[at] === ",") ++at;
            else if (text[at] !== close) fail(`expected , or ${close}`);
        }
        ++at;
        return items;
    };
    // {key: value, ...} is a dictionary; {key, value} a lone entry.
    const dictionary = () => {
        ++at;
        space();
        const out = {};
        if (text[at] === "}") {
            ++at;
            return out;
        }
        const first = value();
        space();
        if (text[at] === ",") {
            ++at;
            const second = value();
            expect("}");
            return [first, second];
        }
        for (let key = first;;) {
            expect(":");
            out[key] = value();
            space();
            if (text[at] === "}") break;
            expect(",");
            key = value();
        }
        ++at;
        return out;
    };
    const value = () => {
        space();
        const c = text[at];
        if (c === "(") return sequence(")");
        if (c === "[") return sequence("]");
        if (c === "{") return dictionary();
        if (c === "'" || c === '"') return string();
        if (c === "<") {
            ++at;
            const inner = value();
            expect(">");
            return inner;
        }
        if (c === "@") {
            ++at;
            skipType();
            return value();
        }
        const word = /^[A-Za-z_]\w*/.exec(text.slice(at))?.[0];
        if (word !== undefined) {
            if (word === "b" && /['"]/.test(text[at + 1])) {
                ++at;
                return string();
            }
            at += word.length;
            if (word === "true" || word === "false") return word === "true";
            if (word === "nothing") return null;
            // A type keyword ("uint32 7", "objectpath '/x'", "just 5") before the value.
            return value();
        }
        const number = /^[-+]?(0x[0-9a-fA-F]+|\d+(\.\d*)?([eE][-+]?\d+)?)/.exec(
            text.slice(at))?.[0];
        if (number === undefined) fail("unexpected character");
        at += number.length;
        return Number(number);
    };
    const result = value();
    space();
    if (at !== text.length) fail("trailing text");
    return result;
}

async function gdbus(...args) {
    const { stdout } = await run("gdbus", ["call", "--session", "--timeout", "5", ...args]);
    return parseGVariant(stdout.trim());
}

function call(destination, objectPath, method, ...args) {
    return gdbus("--dest", destination, "--object-path", objectPath, "--method", method, ...args);
}

// The unique bus name on which the process `pid` exports the tray item, or null while there
// is none: every connection is asked for its process and then introspected at the item's path.
export async function findTray(pid) {
    const bus = ["org.freedesktop.DBus", "/org/freedesktop/DBus"];
    const [names] = await call(...bus, "org.freedesktop.DBus.ListNames");
    for (const name of names.filter((n) => n.startsWith(":"))) {
        try {
            const [owner] = await call(...bus, "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                       name);
            if (owner !== pid) continue;
            const [xml] = await call(name, itemPath, "org.freedesktop.DBus.Introspectable.Introspect");
            if (xml.includes(`<interface name="${itemInterface}">`)) return name;
        } catch {
            // a connection that went away meanwhile
        }
    }
    return null;
}

export async function trayProperty(name, property) {
    const [value] = await call(name, itemPath, "org.freedesktop.DBus.Properties.Get",
                               itemInterface, property);
    return value;
}

// The menu's top level: [{id, label, type}], in order.
export async function menuItems(name) {
    const menuPath = await trayProperty(name, "Menu");
    const [, [, , children]] = await call(name, menuPath, "com.canonical.dbusmenu.GetLayout",
                                          "0", "1", "[]");
    return children.map(([id, props]) => ({ id, label: props.label, type: props.type }));
}

// What a desktop sends when the user clicks a menu item.
export async function clickMenuItem(name, id) {
    const menuPath = await trayProperty(name, "Menu");
    await call(name, menuPath, "com.canonical.dbusmenu.Event", String(id), "clicked", '<"">',
               "0");
}

// Whether the session's tray host (its StatusNotifierWatcher) has the item that `name` exports
// among its registered items, given as a bus name or a bus name and an object path.
export async function registeredWithHost(name) {
    const [items] = await call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.freedesktop.DBus.Properties.Get",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    return items.some((item) => item === name || item.startsWith(`${name}/`));
}
