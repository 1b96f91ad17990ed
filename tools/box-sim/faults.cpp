/*
 * Turns the JSON of control requests into the structures that Box keeps or sends: a fault for one
 * path, or raw pieces for the open streams. Both parsers refuse unknown members, check each
 * value's range and return the first error as text. Nothing here touches the box, so a refused
 * request has no effect on it.
 */
#include "faults.hpp"

#include <array>
#include <span>
#include <string_view>

namespace veydra::boxsim {
namespace {

// Pairs a JSON member with the name decode_bytes knows its encoding by.
struct Encoding {
    std::string_view member;
    std::string_view name;
};

constexpr std::array kBodyEncodings{
    Encoding{.member = "body", .name = "text"},
    Encoding{.member = "body_hex", .name = "hex"},
    Encoding{.member = "body_base64", .name = "base64"},
};

// Has no entry for plain text, because a text chunk is written as a bare JSON string.
constexpr std::array kChunkEncodings{
    Encoding{.member = "hex", .name = "hex"},
    Encoding{.member = "base64", .name = "base64"},
};

// The bytes of the one member of `object` named in `encodings`; nullopt when there is none.
std::expected<std::optional<std::string>, std::string> encoded_member(
    const Json& object, std::span<const Encoding> encodings) {
    std::optional<std::string> bytes;
    for (const Encoding& encoding : encodings) {
        auto text = text_member(object, encoding.member);
        if (!text) return std::unexpected(text.error());
        if (!*text) continue;
        // Two encodings in one object are refused even if they stand for the same bytes: "body"
        // together with "body_hex" is an error.
        if (bytes) return std::unexpected("give the bytes only once");
        auto decoded = decode_bytes(encoding.name, **text);
        if (!decoded) {
            return std::unexpected("\"" + std::string(encoding.member) + "\": " + decoded.error());
        }
        bytes = std::move(*decoded);
    }
    return bytes;
}

// An absent member means no cut, while an unknown word is an error.
std::expected<Cut, std::string> parse_cut(const Json& request) {
    auto cut = text_member(request, "cut");
    if (!cut) return std::unexpected(cut.error());
    if (!*cut) return Cut::none;
    if (**cut == "no-reply") return Cut::no_reply;
    if (**cut == "short-body") return Cut::short_body;
    return std::unexpected("\"cut\" must be \"no-reply\" or \"short-body\"");
}

// A string is taken as it is; an object must give its bytes in exactly one encoding, so {} is
// refused.
std::expected<std::string, std::string> parse_chunk(const Json& chunk) {
    if (chunk.is_string()) return chunk.get<std::string>();
    if (!chunk.is_object()) return std::unexpected("a chunk is a string or an object");
    if (auto known = only_members(chunk, {"hex", "base64"}); !known) {
        return std::unexpected(known.error());
    }
    auto bytes = encoded_member(chunk, kChunkEncodings);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::unexpected("a chunk object needs \"hex\" or \"base64\"");
    return std::move(**bytes);
}

}  // namespace

std::expected<PathFaultRequest, std::string> parse_path_fault(const Json& request) {
    if (!request.is_object()) return std::unexpected("the fault must be a JSON object");
    if (auto known = only_members(request, {"path", "status", "body", "body_hex", "body_base64",
                                            "content_type", "delay_ms", "cut", "times"});
        !known) {
        return std::unexpected(known.error());
    }
    const auto path = text_member(request, "path");
    const auto status = integer_member(request, "status", 100, 599);
    const auto body = encoded_member(request, kBodyEncodings);
    const auto content_type = text_member(request, "content_type");
    const auto delay = integer_member(request, "delay_ms", 0, 600'000);
    const auto times = integer_member(request, "times", 1, 1'000'000);
    const auto cut = parse_cut(request);
    // All the members are read first and tested together; the dereferences below rely on none of
    // them holding an error.
    if (auto error = first_error(path, status, body, content_type, delay, times, cut)) {
        return std::unexpected(*error);
    }
    if (!*path || !(*path)->starts_with('/')) {
        return std::unexpected("\"path\" must be a path starting with /");
    }

    PathFaultRequest result{.path = **path, .fault = {}};
    PathFault& fault = result.fault;
    fault.delay = std::chrono::milliseconds(delay->value_or(0));
    fault.cut = *cut;
    // Without "times" the fault keeps the default of PathFault.
    if (*times) fault.times = static_cast<int>(**times);
    // Only a fault that says something about the answer gets a reply. {"path": "/x", "delay_ms":
    // 500} gets none, so the box's own answer follows after half a second; adding "status": 503
    // gives a reply with an empty body. A short body needs a reply even with no other member,
    // since it is cut from one.
    if (*status || *body || *content_type || fault.cut == Cut::short_body) {
        Reply reply;
        // Falls back on the defaults of Reply for whatever was not given.
        reply.status = static_cast<int>(status->value_or(reply.status));
        reply.body = body->value_or("");
        reply.content_type = content_type->value_or(reply.content_type);
        fault.reply = std::move(reply);
    }
    return result;
}

std::expected<RawWrite, std::string> parse_raw_write(const Json& request) {
    if (!request.is_object()) return std::unexpected("the request must be a JSON object");
    if (auto known = only_members(request, {"chunks", "gap_ms"}); !known) {
        return std::unexpected(known.error());
    }
    const auto chunks = request.find("chunks");
    if (chunks == request.end() || !chunks->is_array() || chunks->empty()) {
        return std::unexpected("\"chunks\" must be a non-empty array");
    }
    const auto gap = integer_member(request, "gap_ms", 0, 60'000);
    if (!gap) return std::unexpected(gap.error());

    RawWrite write{.pieces = {}, .gap = std::chrono::milliseconds(gap->value_or(0))};
    // One bad chunk refuses the whole write, so no stream gets the chunks before it.
    for (const Json& chunk : *chunks) {
        auto bytes = parse_chunk(chunk);
        if (!bytes) return std::unexpected(bytes.error());
        write.pieces.push_back(std::move(*bytes));
    }
    return write;
}

}  // namespace veydra::boxsim
