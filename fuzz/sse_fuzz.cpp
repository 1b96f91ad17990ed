// The event-stream parser: the same events, and the same error, however the stream is cut
// into chunks; and events written back as a stream read the same.
//
// Input: a first line whose bytes give the chunk lengths (see fuzz_support.hpp), then the
// stream.
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "sse.hpp"

namespace veydra::fuzz {
namespace {

using Seen = std::pair<std::string, std::string>;  // an event's type and data

struct Outcome {
    std::vector<Seen> events;
    std::optional<std::string> error;  // the first error; nothing is fed after it
    bool operator==(const Outcome&) const = default;
};

Outcome parse(const std::vector<std::string_view>& pieces, std::size_t limit) {
    sse::Parser parser(limit);
    Outcome outcome;
    for (const auto piece : pieces) {
        const auto fed = parser.feed(piece, [&](const sse::Event& event) {
            outcome.events.emplace_back(event.type, event.data);
        });
        if (!fed) {
            outcome.error = fed.error();
            break;
        }
    }
    return outcome;
}

// The events as a stream: one "event:" line, one "data:" line per line of data, a blank line.
std::string written(const std::vector<Seen>& events) {
    std::string stream;
    for (const auto& [type, data] : events) {
        stream += "event: " + type + "\n";
        for (const auto line : std::views::split(data, '\n')) {
            stream += "data: " + std::string(std::string_view(line)) + "\n";
        }
        stream += "\n";
    }
    return stream;
}

}  // namespace
}  // namespace veydra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra::fuzz;
    using veydra::sse::Parser;
    const auto [steering, stream] = steered(as_text(data, size));
    const auto pieces = chunks(stream, steering);
    // A small limit as well, so that lines and data past it are common.
    for (const std::size_t limit : {Parser::default_limit, std::size_t{24}}) {
        check(parse(pieces, limit) == parse({stream}, limit),
              "the same events and error for any cutting into chunks");
    }
    const auto events = parse({stream}, Parser::default_limit).events;
    check(parse({written(events)}, Parser::default_limit) == Outcome{events, std::nullopt},
          "events written back as a stream read the same");
    return 0;
}
