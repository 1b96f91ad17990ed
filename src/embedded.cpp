/*
 * Looks up a built-in file by exact name and yields its content as an owned string. The lookup
 * copies only the entry, whose name and bytes still view the stored data.
 */
#include "embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace veydra {

std::optional<EmbeddedFile> find_embedded(std::span<const EmbeddedFile> files,
                                          std::string_view name) {
    const auto found = std::ranges::find(files, name, &EmbeddedFile::name);
    if (found == files.end()) return std::nullopt;
    return *found;
}

std::expected<std::string, std::string> embedded_content(const EmbeddedFile& file) {
    const auto* bytes = reinterpret_cast<const char*>(file.bytes.data());
    if (!file.brotli) return std::string(bytes, file.bytes.size());

    std::string out;
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t available_in = file.bytes.size();
    const auto* next_in = file.bytes.data();
    // This starting value only gets the loop entered; each pass then decodes up to 16384 bytes, so
    // 40000 bytes of content take at least three passes.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        char chunk[16384];
        std::size_t available_out = sizeof chunk;
        auto* next_out = reinterpret_cast<std::uint8_t*>(chunk);
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(chunk, sizeof chunk - available_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // All input is offered from the start, so a decoder asking for more means truncated data, an
    // error like corrupt data.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::unexpected(std::string(file.name) + ": stored data is not valid Brotli");
    }
    return out;
}

}  // namespace veydra
