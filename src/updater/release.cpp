/*
 * Works out what to ask the update server for and reads its answer. The target functions build the
 * platform key, and expand_url puts it, with the other values, into the endpoint. read_release
 * parses the answer, takes the version, notes and date from the top level, and then the URL and
 * signature from the entry that package_entry picks. The first problem ends the reading with a
 * message, so a Release is returned only when its required texts are present and its version and
 * date are valid.
 */
#include "updater/release.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "json_text.hpp"
#include "updater/ascii.hpp"
#include "updater/version.hpp"

namespace veydra::updater {
namespace {

using nlohmann::json;

std::string deserialize_error(std::string_view why) {
    return fmt::format("failed to deserialize update response: {}", why);
}

// A member that must be a string when present; null stands for absent.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view key) {
    // The result has two levels: an error for a wrong type, and inside a success an empty optional
    // for an absent member. Callers have to test both.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        return std::unexpected(deserialize_error(fmt::format("`{}` is not a string", key)));
    }
    return found->get<std::string>();
}

// The object that holds `url` and `signature` for this platform.
std::expected<const json*, std::string> package_entry(const json& document,
                                                      std::string_view platform) {
    const auto platforms = document.find("platforms");
    // The top level is used only when `platforms` is absent or null. An object without this
    // platform is a failure, even if a top-level `url` exists. The pointer returned points into
    // `document`, which must outlive it.
    if (platforms == document.end() || platforms->is_null()) return &document;
    if (!platforms->is_object()) {
        return std::unexpected(deserialize_error("`platforms` is not an object"));
    }
    const auto entry = platforms->find(platform);
    if (entry == platforms->end()) {
        return std::unexpected(fmt::format(
            "the platform `{}` was not found in the response `platforms` object", platform));
    }
    if (!entry->is_object()) {
        return std::unexpected(
            deserialize_error(fmt::format("the `{}` platform entry is not an object", platform)));
    }
    return &*entry;
}

// A required text of the package entry; `missing` is the failure when it is absent.
std::expected<std::string, std::string> required_text(const json& entry, std::string_view key,
                                                      std::string_view missing) {
    auto text = optional_text(entry, key);
    if (!text) return std::unexpected(text.error());
    // The outer test above caught a wrong type; this one catches an absent or null member. An
    // empty string counts as present.
    if (!*text) return std::unexpected(std::string(missing));
    return std::move(**text);
}

}  // namespace

// Both parts are put in lower case, so "Linux" and "x86_64" give "linux-x86_64", the spelling that
// has to match a key under `platforms` exactly.
Target target_for(std::string_view os_name, std::string_view machine) {
    const std::string arch = lower_case(machine);
    return {.platform = lower_case(os_name) + "-" + arch, .arch = arch};
}

Target current_target() {
    utsname names{};
    // A failing uname still yields a target, "unknown-unknown", so the failure shows later, when
    // the key is looked up or the server answers.
    if (::uname(&names) != 0) return target_for("unknown", "unknown");
    return target_for(names.sysname, names.machine);
}

std::string expand_url(std::string_view url, const UrlValues& values) {
    const std::array<std::pair<std::string_view, std::string_view>, 4> placeholders{{
        {"current_version", values.current_version},
        {"target", values.target},
        {"arch", values.arch},
        {"bundle_type", values.bundle_type},
    }};
    // Each spelling is matched as a whole, so a placeholder that mixes the cases, such as
    // "%7B%7btarget%7D%7D", stays in the URL as it is.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> braces{{
        {"{{", "}}"},
        {"%7B%7B", "%7D%7D"},
        {"%7b%7b", "%7d%7d"},
    }};
    std::string expanded(url);
    for (const auto& [name, value] : placeholders) {
        for (const auto& [open, close] : braces) {
            const std::string placeholder = fmt::format("{}{}{}", open, name, close);
            // The search resumes behind the inserted value, so a value that contains its own
            // placeholder cannot make the loop run forever. Values go in as they are, without
            // percent-encoding.
            for (auto at = expanded.find(placeholder); at != std::string::npos;
                 at = expanded.find(placeholder, at + value.size())) {
                expanded.replace(at, placeholder.size(), value);
            }
        }
    }
    return expanded;
}

std::expected<Release, std::string> read_release(std::string_view body, std::string_view platform) {
    json document;
    try {
        // Parse errors arrive as exceptions and are turned into the error text here, as the
        // callers work with std::expected.
        document = read_json_text(body);
    } catch (const json::exception& error) {
        return std::unexpected(deserialize_error(error.what()));
    }
    if (!document.is_object()) return std::unexpected(deserialize_error("not a JSON object"));

    Release release;
    auto version = optional_text(document, "version");
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(deserialize_error("missing field `version`"));
    // The parsed form is used only as a check. The text itself is kept, because verification later
    // searches the signed comment for exactly this spelling.
    if (auto valid = parse_version(**version); !valid) {
        return std::unexpected(deserialize_error(valid.error()));
    }
    release.version = std::move(**version);

    auto notes = optional_text(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);

    const auto pub_date = optional_text(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A missing date is accepted, but one that is present and malformed fails the whole release.
    if (*pub_date) {
        auto time = parse_rfc3339(**pub_date);
        if (!time)
            return std::unexpected(fmt::format("invalid value for `pub_date`: {}", time.error()));
        release.pub_date = *time;
    }

    // The entry points into `document`, which lives until the function returns; the texts read
    // from it are copies, so the Release does not depend on it.
    const auto entry = package_entry(document, platform);
    if (!entry) return std::unexpected(entry.error());
    auto url = required_text(**entry, "url", "the `url` field was not set on the updater response");
    if (!url) return std::unexpected(url.error());
    auto signature = required_text(**entry, "signature",
                                   "the `signature` field was not set on the updater response");
    if (!signature) return std::unexpected(signature.error());
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

}  // namespace veydra::updater
