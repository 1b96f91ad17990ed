/*
 * Asks an HTTPS endpoint for a newer release, downloads and verifies its package, writes it over
 * the program's file and restarts. Updater does the network part: check reads the JSON description
 * and compares versions, and fetch_verified returns package bytes once their minisign signature
 * matches the configured key. The page's operations share one Facility, whose HeldUpdates maps a
 * rid to an offered release and its package. So updater.check must come first to give a rid,
 * updater.download must succeed before updater.install, and resources.close drops the entry. The
 * command check_for_updates reports an update without holding it.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <system_error>
#include <tuple>
#include <utility>

#include "commands.hpp"
#include "file_replace.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;
using bridge::Value;
using nlohmann::json;
using namespace std::chrono_literals;

// 1 MiB, 1,048,576 bytes: the limit check passes to fetch for the JSON description. The package
// has its own limit, settings_.max_package_size.
constexpr std::uint64_t max_description_size = 1u << 20;
constexpr auto check_time_limit = 30s;
constexpr auto download_time_limit = 1h;

spdlog::logger& logger() {
    return log::get("veydra_app::updater");
}

// Takes the error number as an argument, so callers read errno straight after the call that
// failed.
std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// The parts are views into `text`, which must outlive them. Empty parts are kept, so "1..3" gives
// "1", "" and "3" and the callers' checks can refuse the middle one; an empty text gives no part
// at all.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (const auto part : std::views::split(text, separator)) {
        parts.emplace_back(part.begin(), part.end());
    }
    return parts;
}

// False for an empty text. The comparison is with ASCII digits, so the locale has no say and a
// sign or a space is refused; the from_chars calls below rely on that.
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Changes A to Z alone, independent of the locale, and leaves other bytes as they are.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return lower;
}

bool is_https(std::string_view url) {
    return lower_case(url.substr(0, 8)) == "https://";
}

// --- Versions ---

bool is_identifier(std::string_view text) {
    const auto allowed = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-';
    };
    return !text.empty() && std::ranges::all_of(text, allowed);
}

// A lone "0" has no leading zero; "00" and "01" do.
bool has_leading_zero(std::string_view digits) {
    return digits.size() > 1 && digits.front() == '0';
}

// One of the three numbers of a version. Empty text, signs and leading zeros give none, and so
// does a number above 18446744073709551615, which from_chars reports as out of range.
std::optional<std::uint64_t> version_number(std::string_view text) {
    std::uint64_t value = 0;
    if (!is_digits(text) || has_leading_zero(text)) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits a dotted list and refuses it whole when one part is bad: "rc.1" gives "rc" and "1", while
// "rc..1" gives none because of its empty part. `numeric_rules` is set for pre-releases, where
// "01" is refused, and unset for build metadata, where it is allowed.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_rules) {
    if (text.empty()) return std::nullopt;  // split finds no part in it
    std::vector<std::string> list;
    for (const auto part : split(text, '.')) {
        if (!is_identifier(part) || (numeric_rules && is_digits(part) && has_leading_zero(part))) {
            return std::nullopt;
        }
        list.emplace_back(part);
    }
    return list;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers (without leading
// zeros, the longer one is the larger); the others compare by their ASCII bytes.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Comparing lengths first gives numeric order without converting, so identifiers too long
        // for an integer work too: "9" is below "10" by length, and "10" below "11" by its
        // characters. It holds because identifiers() let no leading zero into a pre-release.
        return a.size() != b.size() ? a.size() <=> b.size() : a.compare(b) <=> 0;
    }
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Build metadata takes no part, so 1.4.0+a and 1.4.0+b rank as equal and neither is an update to
// the other.
std::strong_ordering precedence(const Version& a, const Version& b) {
    if (const auto order =
            std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // A pre-release ranks below the release itself.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // At least one list is empty here. false orders before true, so the version without a
        // pre-release is the greater: 1.4.0-rc.1 is below 1.4.0. With both empty the result is
        // equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    // The first differing identifier decides; when one list is the start of the other, the shorter
    // ranks lower, so 1.4.0-rc is below 1.4.0-rc.1.
    return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(),
                                                  b.pre_release.begin(), b.pre_release.end(),
                                                  compare_identifiers);
}

// --- Publication time ---

// Takes exactly `count` digits from the front of `rest`.
std::optional<int> take_number(std::string_view& rest, std::size_t count) {
    if (rest.size() < count || !is_digits(rest.substr(0, count))) return std::nullopt;
    int value = 0;
    // The result needs no check: the text is known to be digits, and the callers ask for two or
    // four of them, which fit an int.
    std::from_chars(rest.data(), rest.data() + count, value);
    // The view moves on after a success alone; a failed take leaves `rest` where it was.
    rest.remove_prefix(count);
    return value;
}

// Takes one character from the front of `rest` when it is one of `choices`.
std::optional<char> take_one_of(std::string_view& rest, std::string_view choices) {
    if (rest.empty() || choices.find(rest.front()) == std::string_view::npos) return std::nullopt;
    const char taken = rest.front();
    rest.remove_prefix(1);
    return taken;
}

// Takes the run of digits at the front and returns it as nanoseconds. It assumes at least one
// digit is there, which the caller has checked.
std::uint32_t take_fraction(std::string_view& rest) {
    std::size_t length = 0;
    while (length < rest.size() && is_digits(rest.substr(length, 1))) ++length;
    // Cut or padded to exactly nine digits, so the number reads directly as nanoseconds: "5"
    // becomes "500000000", and digits after the ninth are dropped without rounding.
    std::string nine(rest.substr(0, std::min<std::size_t>(length, 9)));
    nine.resize(9, '0');
    // Removes the whole run, dropped digits included, or the time zone after it would not be
    // found.
    rest.remove_prefix(length);
    std::uint32_t value = 0;
    std::from_chars(nine.data(), nine.data() + nine.size(), value);
    return value;
}

// The fields in the order of the text, unchecked ranges; none when the shape is wrong.
std::optional<DateTime> read_date_time_fields(std::string_view rest) {
    DateTime time;
    // Both helpers consume `rest` through the reference, so the order in which they are called is
    // the grammar of the text.
    const auto number = [&rest](std::size_t count, int& field) {
        const auto value = take_number(rest, count);
        if (value) field = *value;
        return value.has_value();
    };
    const auto separator = [&rest](std::string_view choices) {
        return take_one_of(rest, choices).has_value();
    };
    // The && chain stops at the first mismatch, and each step begins where the one before ended. T
    // may be written in lower case, as may the Z below.
    if (!(number(4, time.year) && separator("-") && number(2, time.month) && separator("-") &&
          number(2, time.day) && separator("Tt") && number(2, time.hour) && separator(":") &&
          number(2, time.minute) && separator(":") && number(2, time.second))) {
        return std::nullopt;
    }
    if (separator(".")) {
        // A point must be followed by a digit: "12:00:00.Z" is refused.
        if (rest.empty() || !is_digits(rest.substr(0, 1))) return std::nullopt;
        time.nanosecond = take_fraction(rest);
    }
    // Z leaves the offset at its default, and nothing may follow it.
    if (separator("Zz")) return rest.empty() ? std::optional(time) : std::nullopt;
    const auto sign = take_one_of(rest, "+-");
    int hours = 0;
    int minutes = 0;
    // `sign` is tested first, since it is dereferenced below. The offset's range is checked here
    // because parse_rfc3339 looks at the date and the time of day only.
    if (!sign || !number(2, hours) || !separator(":") || !number(2, minutes) || !rest.empty() ||
        hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    time.offset_minutes = (*sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    return time;
}

// --- Release description ---

std::string deserialize_error(std::string_view why) {
    return fmt::format("failed to deserialize update response: {}", why);
}

// A member that must be a string when present; null stands for absent.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view key) {
    // `object` must be a JSON object, which read_release and package_entry have made sure of
    // before they pass one on.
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
    // Without a `platforms` member the description serves a single platform and carries `url` and
    // `signature` at its top level. The pointer returned, here and below, points into `document`
    // and is valid as long as that lives.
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
    // Three outcomes are told apart: a wrong type keeps its own error, absent or null gives
    // `missing`, and a string is moved out. An empty string counts as present.
    auto text = optional_text(entry, key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(std::string(missing));
    return std::move(**text);
}

// --- Fetching ---

struct Fetched {
    int status = 0;
    std::string body;  // read only for a status from 200 to 299
};

// `accept` is a view, so its text must last until fetch returns. `size_limit` counts the bytes of
// the body.
struct FetchRequest {
    std::string url;
    std::string_view accept;
    std::chrono::milliseconds time_limit;
    std::uint64_t size_limit;
    // Both optional: a successful head has arrived; a chunk of its body has.
    std::function<void(const http::Head&)> on_success{};
    std::function<void(std::string_view)> on_chunk{};
};

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// A GET whose body is read only after a success status, and only up to the size limit.
std::expected<Fetched, std::string> fetch(const http::Client& client, const FetchRequest& request) {
    Fetched fetched;
    bool too_large = false;
    const http::StreamHandler handler{
        .on_head =
            [&](const http::Head& head) {
                fetched.status = head.status;
                // Stopping at the head keeps an error page out of `body`. The callers then judge
                // the status themselves, so on_success is not called for such an answer.
                if (!is_success(head.status)) return http::Flow::stop;
                if (request.on_success) request.on_success(head);
                return http::Flow::proceed;
            },
        .on_chunk =
            [&](std::string_view chunk) {
                // The test comes before the append, so the body never exceeds the limit and the
                // subtraction cannot wrap below zero. With a limit of 100 and 90 bytes held, a
                // chunk of 10 is taken and one of 11 stops the transfer.
                too_large = chunk.size() > request.size_limit - fetched.body.size();
                if (too_large) return http::Flow::stop;
                fetched.body.append(chunk);
                if (request.on_chunk) request.on_chunk(chunk);
                return http::Flow::proceed;
            },
    };
    const auto ended = client.stream({.url = request.url,
                                      .headers = {{"Accept", std::string(request.accept)}},
                                      .time_limit = request.time_limit},
                                     handler);
    if (!ended) return std::unexpected(ended.error().message);
    // The transfer was stopped on purpose, so this flag is what separates a body cut short from a
    // complete one.
    if (too_large) {
        return std::unexpected(
            fmt::format("the response is larger than {} bytes", request.size_limit));
    }
    return fetched;
}

// The `signature` of a release: base64 of a minisign signature file.
std::expected<minisign::Signature, std::string> signature_file(std::string_view base64) {
    // Two layers: the base64 is decoded first, and the text it yields is then read as a signature
    // file. An error from either is passed on unchanged.
    const auto file = minisign::decode_base64(base64);
    if (!file) return std::unexpected(file.error());
    return minisign::read_signature(*file);
}

// The shape the page receives on its channel: {"event": "Progress", "data": {"chunkLength":
// 4096}}. With null data the `data` member is left out, as for "Finished".
Value progress_message(std::string_view event, Value data) {
    Value message{{"event", event}};
    if (!data.is_null()) message["data"] = std::move(data);
    return message;
}

// --- Installation ---

// --- The bridge ---

// The updates offered to the page, by handle, until the page lets go of them; the package
// once downloaded and verified.
class HeldUpdates {
  public:
    // `package` is null until a download has been verified, and updater.install takes null to mean
    // not downloaded.
    struct Held {
        Release release;
        std::shared_ptr<const std::string> package;
    };

    // Handles count up from 1 and are not used again after a release, so an old rid cannot reach a
    // later update. Two checks that find the same version get two handles.
    std::uint64_t hold(Release release) {
        const std::scoped_lock lock(mutex_);
        const auto rid = next_rid_++;
        held_.emplace(rid, Held{std::move(release), nullptr});
        return rid;
    }

    // Returns a copy made under the lock, so the caller can work on for a long time without it.
    // The copy shares the package, whose bytes therefore outlast a release() from another thread.
    std::expected<Held, std::string> find(std::uint64_t rid) const {
        const std::scoped_lock lock(mutex_);
        const auto found = held_.find(rid);
        if (found == held_.end()) return std::unexpected(unknown(rid));
        return found->second;
    }

    void keep_package(std::uint64_t rid, std::shared_ptr<const std::string> package) {
        const std::scoped_lock lock(mutex_);
        // The page may have closed the handle during the download; the package is then dropped
        // here without an error. A second download of the same rid replaces the first package.
        if (const auto found = held_.find(rid); found != held_.end()) {
            found->second.package = std::move(package);
        }
    }

    std::expected<void, std::string> release(std::uint64_t rid) {
        const std::scoped_lock lock(mutex_);
        // Erasing reports how many entries went, so closing the same rid twice fails the second
        // time.
        if (held_.erase(rid) == 0) return std::unexpected(unknown(rid));
        return {};
    }

  private:
    static std::string unknown(std::uint64_t rid) {
        return fmt::format("no resource is held under rid {}", rid);
    }

    mutable std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, Held> held_;
};

// The state the registered operations share; each handler holds it through a shared_ptr, as does
// the work it spawns. `events` is a reference, so the hub must outlive them.
struct Facility {
    FacilityOptions options;
    bridge::EventHub& events;
    HeldUpdates held;
};

// Null when `args` is not an object or lacks the key, so callers have one case to test. The
// pointer points into `args`.
const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

std::expected<std::uint64_t, std::string> rid_argument(const json& args,
                                                       std::string_view operation) {
    const auto* rid = member(args, "rid");
    // The sign is tested through a signed read before the unsigned one, as -1 would otherwise turn
    // into a huge handle. Numbers above 9223372036854775807 come out negative in that read and are
    // refused as well.
    if (!rid || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
        return std::unexpected(fmt::format("{} needs the resource's `rid`", operation));
    }
    return rid->get<std::uint64_t>();
}

std::expected<std::string, std::string> channel_argument(const json& args,
                                                         std::string_view operation) {
    const auto* channel = member(args, "channel");
    // The type is tested before get_ref, which throws on anything but a string. The name is
    // checked here, before the download starts, because the result of each later emit is ignored.
    if (!channel || !channel->is_string() ||
        !bridge::is_valid_event_name(channel->get_ref<const std::string&>())) {
        return std::unexpected(
            fmt::format("{} needs a `channel`: the event name for its progress", operation));
    }
    return channel->get<std::string>();
}

// What a download names: the held update and the event name its progress goes to.
struct DownloadRequest {
    std::uint64_t rid;
    std::string channel;
};

std::expected<DownloadRequest, std::string> download_arguments(const json& args,
                                                               std::string_view operation) {
    const auto rid = rid_argument(args, operation);
    if (!rid) return std::unexpected(rid.error());
    auto channel = channel_argument(args, operation);
    if (!channel) return std::unexpected(channel.error());
    return DownloadRequest{*rid, std::move(*channel)};
}

bridge::Reply as_reply(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return Value(nullptr);
}

// The five members are present in every answer, with null for a missing date or missing notes.
// `version` is the offered one and `current_version` the running one.
Value update_object(const Release& release, std::string_view current_version, std::uint64_t rid) {
    return {
        {"version", release.version},
        {"date", release.pub_date ? Value(date_text(*release.pub_date)) : Value()},
        {"body", release.notes ? Value(*release.notes) : Value()},
        {"current_version", current_version},
        {"rid", rid},
    };
}

// Null tells the page there is no update, and nothing is held for it. Otherwise the release is
// stored first, because the answer must carry its rid.
bridge::Reply check_for_page(Facility& facility) {
    auto updater = Updater::create(facility.options.settings, facility.options.http);
    if (!updater) return std::unexpected(updater.error());
    auto release = updater->check();
    if (!release) return std::unexpected(release.error());
    if (!*release) return Value(nullptr);
    // The release is copied into the store, as update_object still reads it on the next line.
    const auto rid = facility.held.hold(**release);
    return update_object(**release, facility.options.settings.current_version, rid);
}

// Downloads and verifies the held update's package, and keeps it for the install.
std::expected<std::shared_ptr<const std::string>, std::string> download_held(
    Facility& facility, std::uint64_t rid, const std::string& channel) {
    // A copy of the entry, so the release's URL and signature stay valid even if the page closes
    // the rid while the download runs.
    const auto held = facility.held.find(rid);
    if (!held) return std::unexpected(held.error());
    auto updater = Updater::create(facility.options.settings, facility.options.http);
    if (!updater) return std::unexpected(updater.error());
    auto package = updater->fetch_verified(held->release, [&](const Value& message) {
        (void)facility.events.emit(channel, message);  // the name was checked beforehand
    });
    if (!package) return std::unexpected(package.error());
    // The store and the caller share one buffer. An install that follows at once therefore keeps
    // its bytes even if the rid was closed and keep_package stored nothing.
    auto kept = std::make_shared<const std::string>(std::move(*package));
    facility.held.keep_package(rid, kept);
    return kept;
}

// Installs over the program's file; the page has its answer before the restart.
void install_and_restart(Facility& facility, std::string_view package,
                         const bridge::Responder& respond) {
    const auto program = paths::program_path();
    if (!program) {
        respond(std::unexpected(program.error()));
        return;
    }
    // A failure is logged, answered and ends here, so the restart is reached only after a
    // successful replacement.
    if (auto installed = install(*program, package); !installed) {
        logger().warn("Update not installed: {}", installed.error());
        respond(std::unexpected(installed.error()));
        return;
    }
    logger().info("Update installed over {}", program->string());
    respond(Value(nullptr));
    facility.options.restart(*program);
}

// What a download operation does with a package that verified.
enum class Then { keep, install };

// "updater.download" keeps the package for "updater.install"; "updater.download_and_install"
// installs it at once.
void add_download_operation(bridge::Registry& registry, const std::shared_ptr<Facility>& facility,
                            std::string_view operation, Then then) {
    // The handler keeps `operation` as a view, so the name must have static storage; both callers
    // pass literals.
    registry.add_operation(
        std::string(operation),
        [facility, operation, then](const json& args, bridge::Responder respond) {
            // Arguments are checked before any work is spawned, so a malformed request is answered
            // directly from the handler.
            auto request = download_arguments(args, operation);
            if (!request) {
                respond(std::unexpected(request.error()));
                return;
            }
            facility->options.spawn([facility, respond, then, request = std::move(*request)] {
                const auto kept = download_held(*facility, request.rid, request.channel);
                if (!kept) {
                    // The page gets the error in both cases; the log gets the warning only when an
                    // install had been asked for.
                    if (then == Then::install) {
                        logger().warn("Update not installed: {}", kept.error());
                    }
                    respond(std::unexpected(kept.error()));
                } else if (then == Then::install) {
                    install_and_restart(*facility, **kept, respond);
                } else {
                    respond(Value(nullptr));
                }
            });
        });
}

// Check, download and install are handed to `spawn`, as they wait for the network or write the
// program's file. Closing a handle erases one map entry and is done in place.
void add_operations(bridge::Registry& registry, const std::shared_ptr<Facility>& facility) {
    const auto spawn = facility->options.spawn;
    registry.add_operation("updater.check",
                           [facility, spawn](const json&, bridge::Responder respond) {
                               spawn([facility, respond] { respond(check_for_page(*facility)); });
                           });
    add_download_operation(registry, facility, "updater.download", Then::keep);
    registry.add_operation(
        "updater.install", [facility, spawn](const json& args, bridge::Responder respond) {
            const auto rid = rid_argument(args, "updater.install");
            if (!rid) {
                respond(std::unexpected(rid.error()));
                return;
            }
            spawn([facility, respond, rid = *rid] {
                const auto held = facility->held.find(rid);
                // A package gets into the store through download_held alone, after its signature
                // matched, so one that is present needs no second verification. An unknown rid and
                // a missing download give different errors.
                if (!held || !held->package) {
                    respond(std::unexpected(
                        held ? fmt::format("the update under rid {} has not been downloaded", rid)
                             : held.error()));
                    return;
                }
                // `held` lives to the end of this task, which keeps the package behind the view
                // valid during the install.
                install_and_restart(*facility, *held->package, respond);
            });
        });
    add_download_operation(registry, facility, "updater.download_and_install", Then::install);
    registry.add_operation("resources.close",
                           [facility](const json& args, bridge::Responder respond) {
                               const auto rid = rid_argument(args, "resources.close");
                               if (!rid) {
                                   respond(std::unexpected(rid.error()));
                                   return;
                               }
                               respond(as_reply(facility->held.release(*rid)));
                           });
}

}  // namespace

// --- Versions ---

std::expected<Version, std::string> parse_version(std::string_view text) {
    const auto invalid = [text](std::string_view why) {
        return std::unexpected(fmt::format("`{}` is not a semantic version: {}", text, why));
    };
    std::string_view rest = text;
    std::optional<std::string_view> build;
    std::optional<std::string_view> pre_release;
    // The build part is cut off before the search for a dash, since it may contain dashes itself:
    // in "1.4.0+a-b" there is no pre-release. From "1.4.0-rc.1+a-b" this leaves the core "1.4.0",
    // the pre-release "rc.1" and the build "a-b".
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    // The first dash ends the core; later ones belong to the pre-release, so "1.4.0-a-b" has the
    // single identifier "a-b".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_release = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return invalid("expected MAJOR.MINOR.PATCH");
    Version version;
    // Pointers in the order of the text, so the loop fills major, minor and patch. The size check
    // above keeps the index within these three.
    std::array fields{&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < core.size(); ++i) {
        const auto number = version_number(core[i]);
        if (!number) return invalid("a version number is not a number without leading zeros");
        *fields[i] = *number;
    }
    // A bare dash gives an empty text here rather than none, so "1.4.0-" is refused instead of
    // being read as 1.4.0. The same goes for a bare plus below.
    if (pre_release) {
        auto list = identifiers(*pre_release, true);
        if (!list) return invalid("malformed pre-release identifiers");
        version.pre_release = std::move(*list);
    }
    if (build) {
        auto list = identifiers(*build, false);
        if (!list) return invalid("malformed build metadata");
        version.build = std::move(*list);
    }
    return version;
}

// Fails when either text is not a version. The result describes `a` relative to `b`: greater means
// `a` is the newer.
std::expected<std::strong_ordering, std::string> compare_versions(std::string_view a,
                                                                  std::string_view b) {
    const auto left = parse_version(a);
    if (!left) return std::unexpected(left.error());
    const auto right = parse_version(b);
    if (!right) return std::unexpected(right.error());
    return precedence(*left, *right);
}

// --- Publication time ---

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    const auto invalid = [text](std::string_view why) {
        return std::unexpected(fmt::format("`{}` is not an RFC 3339 date and time: {}", text, why));
    };
    const auto time = read_date_time_fields(text);
    if (!time) return invalid("expected YYYY-MM-DDTHH:MM:SS, a fraction, and Z or +HH:MM");
    const std::chrono::year_month_day date{std::chrono::year(time->year),
                                           std::chrono::month(static_cast<unsigned>(time->month)),
                                           std::chrono::day(static_cast<unsigned>(time->day))};
    // Checks month and day against the calendar, leap years included: 2024-02-29 passes,
    // 2023-02-29 does not.
    if (!date.ok()) return invalid("no such date");
    // Second 60 is let through, since RFC 3339 allows it for a leap second. It is accepted at any
    // time of day.
    if (time->hour > 23 || time->minute > 59 || time->second > 60) {
        return invalid("no such time of day");
    }
    return *time;
}

// Writes the time in its own offset, without converting to UTC: 2024-05-01T12:00:00.5-05:30
// becomes "2024-05-01 12:00:00.5 -05:30:00".
std::string date_text(const DateTime& time) {
    std::string fraction = fmt::format("{:09}", time.nanosecond);
    // Drops the trailing zeros but keeps at least one digit: "120000000" becomes "12". For
    // "000000000" nothing is found, npos + 1 wraps to 0, and the maximum with 1 leaves "0".
    fraction.erase(std::max<std::size_t>(fraction.find_last_not_of('0') + 1, 1));
    // The sign is written separately, so the division works on the absolute value: -330 gives 5
    // and 30.
    const int offset = std::abs(time.offset_minutes);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{} {}{:02}:{:02}:00", time.year,
                       time.month, time.day, time.hour, time.minute, time.second, fraction,
                       time.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

// --- Where this program runs ---

Target target_for(std::string_view os_name, std::string_view machine) {
    // "Linux" and "x86_64" give the platform "linux-x86_64" and the arch "x86_64". The platform is
    // also the key looked up under `platforms` in the description, so the spelling must agree with
    // the server's.
    const std::string arch = lower_case(machine);
    return {.platform = lower_case(os_name) + "-" + arch, .arch = arch};
}

Target current_target() {
    utsname names{};
    // A failing uname is not reported: the platform becomes "unknown-unknown", and the lookup in a
    // description's `platforms` then decides.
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
    // A brace may arrive percent-encoded in the configured URL, in upper or lower case hex, so the
    // three spellings are tried for each name. Opening and closing braces must use the same one.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> braces{{
        {"{{", "}}"},
        {"%7B%7B", "%7D%7D"},
        {"%7b%7b", "%7d%7d"},
    }};
    std::string expanded(url);
    for (const auto& [name, value] : placeholders) {
        for (const auto& [open, close] : braces) {
            const std::string placeholder = fmt::format("{}{}{}", open, name, close);
            // Replaces each occurrence and goes on behind the inserted value, so a value that
            // contains its own placeholder cannot loop for ever. "/{{target}}/{{arch}}" becomes
            // "/linux-x86_64/x86_64"; unknown placeholders stay as they are.
            for (auto at = expanded.find(placeholder); at != std::string::npos;
                 at = expanded.find(placeholder, at + value.size())) {
                expanded.replace(at, placeholder.size(), value);
            }
        }
    }
    return expanded;
}

// --- Release description ---

std::expected<Release, std::string> read_release(std::string_view body, std::string_view platform) {
    json document;
    try {
        // The parser reports bad JSON by throwing; it is caught here so that callers see just the
        // std::expected.
        document = read_json_text(body);
    } catch (const json::exception& error) {
        return std::unexpected(deserialize_error(error.what()));
    }
    if (!document.is_object()) return std::unexpected(deserialize_error("not a JSON object"));

    Release release;
    auto version = optional_text(document, "version");
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(deserialize_error("missing field `version`"));
    // The version is parsed for its validity and kept as text, which is what the page is shown;
    // check() parses it again to compare.
    if (auto valid = parse_version(**version); !valid) {
        return std::unexpected(deserialize_error(valid.error()));
    }
    release.version = std::move(**version);

    auto notes = optional_text(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);

    const auto pub_date = optional_text(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A missing date is fine, but one that is present and malformed fails the whole description.
    if (*pub_date) {
        auto time = parse_rfc3339(**pub_date);
        if (!time)
            return std::unexpected(fmt::format("invalid value for `pub_date`: {}", time.error()));
        release.pub_date = *time;
    }

    // `entry` points into `document`, a local that lives until the function returns; the strings
    // taken from it are copies.
    const auto entry = package_entry(document, platform);
    if (!entry) return std::unexpected(entry.error());
    auto url = required_text(**entry, "url", "the `url` field was not set on the updater response");
    if (!url) return std::unexpected(url.error());
    // Only its presence is required here. fetch_verified decodes it, so a malformed signature does
    // not stop an update from being offered, but does stop its download.
    auto signature = required_text(**entry, "signature",
                                   "the `signature` field was not set on the updater response");
    if (!signature) return std::unexpected(signature.error());
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

// --- Settings and the updater ---

Updater::Updater(Settings settings, minisign::PublicKey key, http::Client http)
    : settings_(std::move(settings)), key_(key), http_(std::move(http)) {}

// Checks the endpoint and the key up front, so an Updater made here has an HTTPS endpoint and a
// readable key. Nothing is fetched yet.
std::expected<Updater, std::string> Updater::create(Settings settings, http::Client http) {
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
    if (!is_https(settings.endpoint)) {
        return std::unexpected(
            fmt::format("the update endpoint {} does not use HTTPS", settings.endpoint));
    }
    // The key is configured as base64 of a minisign public key file, so it is decoded first and
    // read second, each step with its own error text.
    const auto file = minisign::decode_base64(settings.public_key);
    if (!file) return std::unexpected(fmt::format("the update public key is {}", file.error()));
    const auto key = minisign::read_public_key(*file);
    if (!key) return std::unexpected(fmt::format("the update public key: {}", key.error()));
    return Updater(std::move(settings), *key, std::move(http));
}

// An empty optional means there is nothing newer; failures of the network, the status or the
// description are errors.
std::expected<std::optional<Release>, std::string> Updater::check() const {
    const auto url =
        expand_url(settings_.endpoint, {
                                           .current_version = settings_.current_version,
                                           .target = settings_.target.platform,
                                           .arch = settings_.target.arch,
                                           .bundle_type = bundle_type,
                                       });
    logger().info("Checking for updates at {}", url);
    const auto fetched = fetch(http_, {.url = url,
                                       .accept = "application/json",
                                       .time_limit = check_time_limit,
                                       .size_limit = max_description_size});
    if (!fetched) return std::unexpected(fetched.error());
    // Must come before read_release: 204 counts as a success, but its body is empty and would fail
    // as JSON.
    if (fetched->status == 204) return std::nullopt;
    if (!is_success(fetched->status)) {
        return std::unexpected("update endpoint did not respond with a successful status code");
    }
    auto release = read_release(fetched->body, settings_.target.platform);
    if (!release) return std::unexpected(release.error());
    const auto order = compare_versions(release->version, settings_.current_version);
    if (!order) return std::unexpected(order.error());
    logger().info("The update server offers {}; running {}", release->version,
                  settings_.current_version);
    // An equal or older version is not offered, so the server cannot move the program backwards:
    // running 1.4.0, both 1.4.0 and 1.4.0-rc.1 give nothing.
    if (*order <= 0) return std::nullopt;
    return std::move(*release);
}

std::expected<std::string, std::string> Updater::download(const std::string& url,
                                                          const Progress& progress) const {
    // The URL comes from the server's description, not from the settings that create() checked, so
    // it needs a check of its own.
    if (!is_https(url)) {
        return std::unexpected(fmt::format("the update package URL {} does not use HTTPS", url));
    }
    logger().info("Downloading the update from {}", url);
    const auto fetched = fetch(
        http_, {.url = url,
                .accept = "application/octet-stream",
                .time_limit = download_time_limit,
                .size_limit = settings_.max_package_size,
                .on_success =
                    [&](const http::Head& head) {
                        // Null when the server gave no length, so the page must be ready for a
                        // total it does not know.
                        const nlohmann::json length =
                            head.content_length ? nlohmann::json(*head.content_length) : nullptr;
                        progress(progress_message("Started", {{"contentLength", length}}));
                    },
                .on_chunk =
                    [&](std::string_view chunk) {
                        // The size of this chunk, not a running total; the page has to add them
                        // up.
                        progress(progress_message("Progress", {{"chunkLength", chunk.size()}}));
                    }});
    if (!fetched) {
        return std::unexpected(
            fmt::format("cannot download the update package: {}", fetched.error()));
    }
    if (!is_success(fetched->status)) {
        return std::unexpected(
            fmt::format("cannot download the update package: the server answered {}",
                        http::status_text(fetched->status)));
    }
    // Says that the whole body has arrived. The signature is checked after this, so the operation
    // can still fail once the page has seen it.
    progress(progress_message("Finished", nullptr));
    return std::move(fetched->body);
}

std::expected<std::string, std::string> Updater::fetch_verified(const Release& release,
                                                                const Progress& progress) const {
    // The signature is read before the download, so a malformed one fails at once and not after a
    // long transfer.
    const auto signature = signature_file(release.signature);
    if (!signature) {
        return std::unexpected(
            fmt::format("the update's `signature` is not a base64 minisign signature file: {}",
                        signature.error()));
    }
    auto package = download(release.url, progress);
    if (!package) return package;
    // Until this succeeds the bytes are just what a server sent. On failure they are dropped with
    // `package`, and neither the store nor install() sees them.
    if (auto verified = minisign::verify(key_, *signature, *package); !verified) {
        return std::unexpected(
            fmt::format("the update package's signature is not valid: {}", verified.error()));
    }
    return package;
}

// Replaces an existing regular file with the package's bytes. It does no verification, so callers
// must pass a package from fetch_verified.
std::expected<void, std::string> install(const fs::path& program, std::string_view package) {
    const auto failed = [&program](const std::string& why) {
        return std::unexpected(
            fmt::format("cannot install the update over {}: {}", program.string(), why));
    };
    std::error_code error;
    // The path must exist, or canonical fails. With the link resolved, a link that leads to the
    // program stays in place and its target gets the new bytes.
    const fs::path target = fs::canonical(program, error);  // replace the file, not a link to it
    if (error) return failed(error.message());
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) return failed(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return failed("not a regular file");
    // The mask removes the file type and keeps the permission, set-id and sticky bits, so the new
    // file can be executed like the old: 0100755 becomes 0755.
    if (auto replaced = replace_file(target, package, status.st_mode & 07777); !replaced) {
        return failed(replaced.error());
    }
    return {};
}

// Replaces the running process with `program`, under the same process id and with the same
// arguments. It returns only on failure, which is why its result carries nothing but an error.
std::expected<void, std::string> restart_program(const fs::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(cmdline), {}};
    // Exactly one terminator is removed, so an empty last argument survives: "a\0\0" becomes
    // "a\0", which splits into "a" and "".
    if (text.ends_with('\0')) text.pop_back();  // each argument ends with one
    std::vector<std::string> arguments{program.string()};
    // The old name of the program is skipped, as `program` already stands first. If the command
    // line could not be read, the text is empty and the program starts without arguments.
    for (const auto argument : split(text, '\0') | std::views::drop(1)) {
        arguments.emplace_back(argument);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so `arguments` must not change from here
    // until execv, which also needs the closing null.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The new version starts with the standard streams only, as it would from a launcher.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed. The old program is still running with its descriptors open,
    // since the close-on-exec mark takes effect at a successful exec.
    return std::unexpected(
        fmt::format("cannot start {}: {}", program.string(), os_error_text(errno)));
}

// --- check_for_updates ---

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? Value(*value) : Value();
    };
    // The four members are present even without an update; a missing text is written as null.
    return {{"available", info.available},
            {"version", text(info.version)},
            {"date", text(info.date)},
            {"body", text(info.body)}};
}

// Answers check_for_updates. Unlike updater.check it holds nothing and gives no rid, so its result
// cannot be used for a download.
std::expected<UpdateInfo, std::string> check(const Settings& settings, const http::Client& http) {
    const auto updater = Updater::create(settings, http);
    if (!updater) {
        return std::unexpected(fmt::format("Erreur initialisation updater : {}", updater.error()));
    }
    const auto release = updater->check();
    if (!release) {
        return std::unexpected(fmt::format("Erreur vérification MAJ : {}", release.error()));
    }
    if (!*release) return UpdateInfo{};
    const auto& offered = **release;
    return UpdateInfo{
        .available = true,
        .version = offered.version,
        .date = offered.pub_date ? std::optional(date_text(*offered.pub_date)) : std::nullopt,
        .body = offered.notes,
    };
}

// --- The bridge ---

void register_updater(bridge::Registry& registry, bridge::EventHub& events,
                      FacilityOptions options) {
    // The result of find_spec is dereferenced unchecked, so the command must be in the command
    // table. Settings and client are copied into the handler here, which has to happen before
    // `options` is moved from below.
    registry.add_command(*commands::find_spec("check_for_updates"),
                         [settings = options.settings,
                          http = options.http](const bridge::Arguments&) -> bridge::Reply {
                             logger().info("check_for_updates requested");
                             const auto info = check(settings, http);
                             if (!info) return std::unexpected(info.error());
                             return to_json(*info);
                         });
    add_operations(registry, std::make_shared<Facility>(std::move(options), events));
}

}  // namespace veydra::updater
