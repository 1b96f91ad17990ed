// Reading a response body as text by the character set its Content-Type names, with the
// labels, byte-order marks and decoders of the WHATWG Encoding Standard. Pure, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace veydra::text_encoding {

enum class Decoder {
    utf_8,
    utf_16le,
    utf_16be,
    single_byte,
    // Any non-empty input is one U+FFFD: the Standard's guard against encodings that
    // could smuggle markup past a reader.
    replacement,
    // A multi-byte legacy encoding (GBK, Big5, Shift_JIS...) this program does not decode;
    // its text is read as UTF-8.
    unsupported,
};

struct Encoding {
    std::string_view name;  // the Standard's name, such as "windows-1252"
    Decoder decoder;
    // single_byte only: the code points of bytes 0x80 to 0xFF, U+FFFD where unmapped.
    const char16_t* high_half;
};

struct Label {
    std::string_view label;  // lower case
    const Encoding* encoding;
};

// Every label of the Standard with its encoding, sorted by label
// (generated into text_encoding_tables.cpp by tools/gen-text-encoding-tables.mjs).
std::span<const Label> standard_labels();

// The encoding a label names: ASCII case is ignored and so is ASCII white space around it.
// Null for a label the Standard does not know.
const Encoding* encoding_for_label(std::string_view label);

// Bytes read as UTF-8 by the Standard's decoder: each maximal ill-formed subsequence becomes
// one U+FFFD. A byte-order mark is kept as the character it encodes.
std::string decode_utf8(std::string_view bytes);

// The body as UTF-8. The charset parameter of `content_type` chooses the encoding; UTF-8
// when there is none or its label is unknown. A byte-order mark at the start chooses
// UTF-8, UTF-16LE or UTF-16BE instead and is removed. Bytes that cannot be decoded become
// U+FFFD as the Standard's decoders specify.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace veydra::text_encoding
