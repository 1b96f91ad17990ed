// The update server's release description: read only from JSON text, and a release read
// and written back reads the same, whether its package is given for the platform under
// `platforms` or at the top level.
#include <fmt/format.h>

#include <cstdlib>
#include <tuple>

#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "updater/release.hpp"

namespace veydra::fuzz {
namespace {

using updater::DateTime;
using updater::Release;

constexpr std::string_view platform = "linux-x86_64";

std::string rfc3339(const DateTime& time) {
    const int offset = std::abs(time.offset_minutes);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", time.year,
                       time.month, time.day, time.hour, time.minute, time.second, time.nanosecond,
                       time.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

// The description of `release`, its package under `platforms` or at the top level.
std::string description(const Release& release, bool under_platforms) {
    nlohmann::json document{{"version", release.version}};
    if (release.notes) document["notes"] = *release.notes;
    if (release.pub_date) document["pub_date"] = rfc3339(*release.pub_date);
    const nlohmann::json package{{"url", release.url}, {"signature", release.signature}};
    if (under_platforms) {
        document["platforms"][platform] = package;
    } else {
        document.update(package);
    }
    return document.dump();
}

auto fields(const DateTime& t) {
    return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond,
                    t.offset_minutes);
}

bool same(const Release& a, const Release& b) {
    const bool same_date = a.pub_date.has_value() == b.pub_date.has_value() &&
                           (!a.pub_date || fields(*a.pub_date) == fields(*b.pub_date));
    return same_date && std::tie(a.version, a.notes, a.url, a.signature) ==
                            std::tie(b.version, b.notes, b.url, b.signature);
}

}  // namespace
}  // namespace veydra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra::fuzz;
    const auto text = as_text(data, size);
    const auto release = veydra::updater::read_release(text, platform);
    if (!release) return 0;
    check(is_json_text(text), "read only from JSON text");
    for (const bool under_platforms : {true, false}) {
        const auto again =
            veydra::updater::read_release(description(*release, under_platforms), platform);
        check(again.has_value() && same(*again, *release), "a release written back reads the same");
    }
    return 0;
}
