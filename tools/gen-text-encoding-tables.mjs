#!/usr/bin/env node
// Writes src/text_encoding_tables.cpp: every label of the WHATWG Encoding Standard with the
// encoding it names, and for each single-byte encoding the code points of bytes 0x80-0xFF.
//
// Usage: node tools/gen-text-encoding-tables.mjs [output path]
//
// The code points come from Node's TextDecoder. Node's decoders (ICU data) differ from the
// Standard's indexes in a few places; those bytes are listed in `corrections` below with the
// Standard's value, and the encodings Node cannot decode at all are given in full.

import { writeFileSync } from "node:fs";

// Every encoding of the Standard with its labels, in the Standard's order.
const encodings = [
  { name: "utf-8", decoder: "utf_8",
    labels: ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
             "x-unicode20utf8"] },
  { name: "ibm866", labels: ["866", "cp866", "csibm866", "ibm866"] },
  { name: "iso-8859-2",
    labels: ["csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
             "iso_8859-2:1987", "l2", "latin2"] },
  { name: "iso-8859-3",
    labels: ["csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
             "iso_8859-3:1988", "l3", "latin3"] },
  { name: "iso-8859-4",
    labels: ["csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
             "iso_8859-4:1988", "l4", "latin4"] },
  { name: "iso-8859-5",
    labels: ["csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
             "iso88595", "iso_8859-5", "iso_8859-5:1988"] },
  { name: "iso-8859-6",
    labels: ["arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
             "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6",
             "iso88596", "iso_8859-6", "iso_8859-6:1987"] },
  { name: "iso-8859-7",
    labels: ["csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7",
             "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987",
             "sun_eu_greek"] },
  { name: "iso-8859-8",
    labels: ["csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
             "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"] },
  { name: "iso-8859-8-i", labels: ["csiso88598i", "iso-8859-8-i", "logical"] },
  { name: "iso-8859-10",
    labels: ["csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6",
             "latin6"] },
  { name: "iso-8859-13", labels: ["iso-8859-13", "iso8859-13", "iso885913"] },
  { name: "iso-8859-14", labels: ["iso-8859-14", "iso8859-14", "iso885914"] },
  { name: "iso-8859-15",
    labels: ["csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"] },
  { name: "iso-8859-16", labels: ["iso-8859-16"] },
  { name: "koi8-r", labels: ["cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"] },
  { name: "koi8-u", labels: ["koi8-ru", "koi8-u"] },
  { name: "macintosh", labels: ["csmacintosh", "mac", "macintosh", "x-mac-roman"] },
  { name: "windows-874",
    labels: ["dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"] },
  { name: "windows-1250", labels: ["cp1250", "windows-1250", "x-cp1250"] },
  { name: "windows-1251", labels: ["cp1251", "windows-1251", "x-cp1251"] },
  { name: "windows-1252",
    labels: ["ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
             "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
             "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"] },
  { name: "windows-1253", labels: ["cp1253", "windows-1253", "x-cp1253"] },
  { name: "windows-1254",
    labels: ["cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
             "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"] },
  { name: "windows-1255", labels: ["cp1255", "windows-1255", "x-cp1255"] },
  { name: "windows-1256", labels: ["cp1256", "windows-1256", "x-cp1256"] },
  { name: "windows-1257", labels: ["cp1257", "windows-1257", "x-cp1257"] },
  { name: "windows-1258", labels: ["cp1258", "windows-1258", "x-cp1258"] },
  { name: "x-mac-cyrillic", labels: ["x-mac-cyrillic", "x-mac-ukrainian"] },
  // The multi-byte legacy encodings are named but not decoded: their text is read as UTF-8.
  { name: "gbk", decoder: "unsupported",
    labels: ["chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
             "iso-ir-58", "x-gbk"] },
  { name: "gb18030", decoder: "unsupported", labels: ["gb18030"] },
  { name: "big5", decoder: "unsupported",
    labels: ["big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"] },
  { name: "euc-jp", decoder: "unsupported", labels: ["cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"] },
  { name: "iso-2022-jp", decoder: "unsupported", labels: ["csiso2022jp", "iso-2022-jp"] },
  { name: "shift_jis", decoder: "unsupported",
    labels: ["csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
             "x-sjis"] },
  { name: "euc-kr", decoder: "unsupported",
    labels: ["cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
             "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"] },
  { name: "replacement", decoder: "replacement",
    labels: ["csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
             "replacement"] },
  { name: "utf-16be", decoder: "utf_16be", labels: ["unicodefffe", "utf-16be"] },
  { name: "utf-16le", decoder: "utf_16le",
    labels: ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16",
             "utf-16le"] },
  { name: "x-user-defined", labels: ["x-user-defined"] },
];

const unmapped = 0xfffd;

// Bytes where Node's decoder disagrees with the Standard's index: byte -> the Standard's value.
const corrections = {
  // Node decodes windows-1252 as ISO-8859-1.
  "windows-1252": {
    0x80: 0x20ac, 0x82: 0x201a, 0x83: 0x0192, 0x84: 0x201e, 0x85: 0x2026, 0x86: 0x2020,
    0x87: 0x2021, 0x88: 0x02c6, 0x89: 0x2030, 0x8a: 0x0160, 0x8b: 0x2039, 0x8c: 0x0152,
    0x8e: 0x017d, 0x91: 0x2018, 0x92: 0x2019, 0x93: 0x201c, 0x94: 0x201d, 0x95: 0x2022,
    0x96: 0x2013, 0x97: 0x2014, 0x98: 0x02dc, 0x99: 0x2122, 0x9a: 0x0161, 0x9b: 0x203a,
    0x9c: 0x0153, 0x9e: 0x017e, 0x9f: 0x0178,
  },
  "windows-874": {
    0xdb: unmapped, 0xdc: unmapped, 0xdd: unmapped, 0xde: unmapped,
    0xfc: unmapped, 0xfd: unmapped, 0xfe: unmapped, 0xff: unmapped,
  },
  "windows-1253": { 0xaa: unmapped },
  "windows-1255": { 0xca: 0x05ba },
  "koi8-u": { 0xae: 0x045e, 0xbe: 0x040e },
  "x-mac-cyrillic": { 0xa2: 0x0490, 0xb6: 0x0491, 0xff: 0x20ac },
};

// Encodings Node has no decoder for: the code points of bytes 0x80-0xFF.
const fullTables = {
  // 0x80-0x9F map to themselves.
  "iso-8859-16": [
    ...Array.from({ length: 32 }, (_, i) => 0x80 + i),
    0x00a0, 0x0104, 0x0105, 0x0141, 0x20ac, 0x201e, 0x0160, 0x00a7,
    0x0161, 0x00a9, 0x0218, 0x00ab, 0x0179, 0x00ad, 0x017a, 0x017b,
    0x00b0, 0x00b1, 0x010c, 0x0142, 0x017d, 0x201d, 0x00b6, 0x00b7,
    0x017e, 0x010d, 0x0219, 0x00bb, 0x0152, 0x0153, 0x0178, 0x017c,
    0x00c0, 0x00c1, 0x00c2, 0x0102, 0x00c4, 0x0106, 0x00c6, 0x00c7,
    0x00c8, 0x00c9, 0x00ca, 0x00cb, 0x00cc, 0x00cd, 0x00ce, 0x00cf,
    0x0110, 0x0143, 0x00d2, 0x00d3, 0x00d4, 0x0150, 0x00d6, 0x015a,
    0x0170, 0x00d9, 0x00da, 0x00db, 0x00dc, 0x0118, 0x021a, 0x00df,
    0x00e0, 0x00e1, 0x00e2, 0x0103, 0x00e4, 0x0107, 0x00e6, 0x00e7,
    0x00e8, 0x00e9, 0x00ea, 0x00eb, 0x00ec, 0x00ed, 0x00ee, 0x00ef,
    0x0111, 0x0144, 0x00f2, 0x00f3, 0x00f4, 0x0151, 0x00f6, 0x015b,
    0x0171, 0x00f9, 0x00fa, 0x00fb, 0x00fc, 0x0119, 0x021b, 0x00ff,
  ],
  // The Standard's rule: byte b maps to U+F780 + (b - 0x80).
  "x-user-defined": Array.from({ length: 128 }, (_, i) => 0xf780 + i),
};

// Labels whose decoder Node refuses to build: the Standard forbids a decoder for
// "replacement", and Node lacks the two full tables above.
const undecodableInNode = new Set(["replacement", ...Object.keys(fullTables)]);

function fail(message) {
  console.error(`gen-text-encoding-tables: ${message}`);
  process.exit(1);
}

function checkLabels() {
  const seen = new Set();
  for (const { name, labels } of encodings) {
    for (const label of labels) {
      if (seen.has(label)) fail(`label ${label} listed twice`);
      seen.add(label);
      let decoded;
      try {
        decoded = new TextDecoder(label).encoding;
      } catch {
        if (!undecodableInNode.has(name)) fail(`Node does not know the label ${label}`);
        continue;
      }
      if (decoded !== name) fail(`label ${label} names ${decoded}, not ${name}`);
    }
  }
}

function highHalf(name) {
  if (fullTables[name]) return fullTables[name];
  const decoder = new TextDecoder(name, { fatal: false });
  const table = [];
  for (let byte = 0x80; byte <= 0xff; ++byte) {
    const decoded = [...decoder.decode(Uint8Array.of(byte))];
    if (decoded.length !== 1) fail(`${name} decodes byte ${byte} to ${decoded.length} characters`);
    table.push(decoded[0].codePointAt(0));
  }
  for (const [byte, codePoint] of Object.entries(corrections[name] ?? {})) {
    table[Number(byte) - 0x80] = codePoint;
  }
  return table;
}

const identifier = (name) => name.replace(/[^a-z0-9]/g, "_");
const hex = (n) => `0x${n.toString(16).toUpperCase().padStart(4, "0")}`;

function render() {
  const singleByte = encodings.filter((e) => !e.decoder);
  const out = [];
  out.push("// Generated by tools/gen-text-encoding-tables.mjs; do not edit.");
  out.push("// The labels and single-byte tables of the WHATWG Encoding Standard.");
  out.push("// clang-format off");
  out.push('#include "text_encoding.hpp"');
  out.push("");
  out.push("#include <array>");
  out.push("");
  out.push("namespace veydra::text_encoding {");
  out.push("namespace {");
  out.push("");
  for (const { name } of singleByte) {
    const table = highHalf(name);
    out.push(`constexpr std::array<char16_t, 128> ${identifier(name)}_table{`);
    for (let row = 0; row < 128; row += 8) {
      out.push(`    ${table.slice(row, row + 8).map(hex).join(", ")},`);
    }
    out.push("};");
    out.push("");
  }
  for (const { name, decoder } of encodings) {
    const table = decoder ? "nullptr" : `${identifier(name)}_table.data()`;
    const kind = decoder ?? "single_byte";
    out.push(`constexpr Encoding ${identifier(name)}{"${name}", Decoder::${kind}, ${table}};`);
  }
  out.push("");
  const labels = encodings
    .flatMap(({ name, labels }) => labels.map((label) => ({ label, name })))
    .sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  out.push(`constexpr std::array<Label, ${labels.length}> labels{{`);
  for (const { label, name } of labels) out.push(`    {"${label}", &${identifier(name)}},`);
  out.push("}};");
  out.push("");
  out.push("}  // namespace");
  out.push("");
  out.push("std::span<const Label> standard_labels() { return labels; }");
  out.push("");
  out.push("}  // namespace veydra::text_encoding");
  out.push("// clang-format on");
  return out.join("\n") + "\n";
}

checkLabels();
const output = process.argv[2] ?? new URL("../src/text_encoding_tables.cpp", import.meta.url);
writeFileSync(output, render());
