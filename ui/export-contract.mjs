// Writes the back end's copy of the names it shares with the page (ui/src/contract.ts) as a
// C++ header, so that each name is written once and a misspelling fails on either side's
// build. The build runs it (src/CMakeLists.txt):
//   node export-contract.mjs OUTPUT.hpp
// Command "setup_wifi" becomes `veydra::contract::command::setup_wifi`, a `Command` with its
// arguments (src/bridge/contract.hpp); operation "events.listen" the name
// `veydra::contract::operation::events_listen`; event "status-updated" the name
// `veydra::contract::event::status_updated`; error code "box_refused" the name
// `veydra::contract::error::box_refused`. The hosts the page opens become
// `veydra::contract::openable_hosts`.
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { importTypeScript } from "./import-typescript.mjs";

if (process.argv.length !== 3) {
    console.error("usage: node export-contract.mjs OUTPUT.hpp");
    process.exit(2);
}
const output = path.resolve(process.argv[2]);
const argTypes = ["text", "flag", "byte", "optional_text"];

// A C++ name for a page name: "events.listen" and "status-updated" become events_listen and
// status_updated.
function identifier(name) {
    const converted = name.replace(/[.-]/g, "_");
    if (!/^[a-z][a-z0-9_]*$/.test(converted)) throw new Error(`${name}: not a C++ name`);
    return converted;
}

function commandLines(name, schema) {
    const id = identifier(name);
    const args = Object.entries(schema).map(([key, type]) => {
        if (!argTypes.includes(type)) throw new Error(`${name}.${key}: no argument type ${type}`);
        if (!/^[a-z][a-z0-9_]*$/.test(key)) throw new Error(`${name}.${key}: not a plain key`);
        return `bridge::ArgSpec{"${key}", bridge::ArgType::${type}}`;
    });
    if (args.length === 0) return [`inline constexpr Command ${id}{"${name}", {}};`];
    return [
        `inline constexpr std::array ${id}_args{${args.join(", ")}};`,
        `inline constexpr Command ${id}{"${name}", ${id}_args};`,
    ];
}

// The names of one kind, each alone and all in a list: `operations` of the `operation` names.
const names = (kind, list) => [
    `namespace veydra::contract::${kind} {`,
    "",
    ...list.map((name) => `inline constexpr std::string_view ${identifier(name)}{"${name}"};`),
    "",
    `}  // namespace veydra::contract::${kind}`,
    "",
    "namespace veydra::contract {",
    "",
    `inline constexpr std::array ${kind}s{${list.map((name) => `${kind}::${identifier(name)}`).join(", ")}};`,
    "",
    "}  // namespace veydra::contract",
];

function header({ commands, operations, events, errors, openableHosts }) {
    const hosts = openableHosts.map((host) => {
        if (!/^[a-z0-9.-]+$/.test(host)) throw new Error(`${host}: not a plain host name`);
        return `std::string_view{"${host}"}`;
    });
    const ids = Object.keys(commands).map((name) => `command::${identifier(name)}`);
    return [
        "// The names the back end shares with the page, from ui/src/contract.ts: written at build",
        "// time by ui/export-contract.mjs, included by bridge/contract.hpp.",
        "#pragma once",
        "",
        "namespace veydra::contract::command {",
        "",
        ...Object.entries(commands).flatMap(([name, schema]) => commandLines(name, schema)),
        "",
        "}  // namespace veydra::contract::command",
        "",
        "namespace veydra::contract {",
        "",
        `inline constexpr std::array commands{${ids.join(", ")}};`,
        "",
        "}  // namespace veydra::contract",
        "",
        ...names("operation", operations),
        "",
        ...names("event", events),
        "",
        ...names("error", errors),
        "",
        "namespace veydra::contract {",
        "",
        `inline constexpr std::array openable_hosts{${hosts.join(", ")}};`,
        "",
        "}  // namespace veydra::contract",
        "",
    ].join("\n");
}

try {
    const contract = await importTypeScript('export * from "./src/contract";');
    await mkdir(path.dirname(output), { recursive: true });
    await writeFile(output, header(contract));
} catch (error) {
    console.error(`writing the page's contract failed: ${error.message}`);
    process.exit(1);
}
