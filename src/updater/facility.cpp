/*
 * Connects the updater to the command bridge, for the `check_for_updates` command and for the
 * page's own operations. A page check stores the release it finds and answers with a numeric
 * handle; a later download names that handle, fetches and verifies the package, installs it,
 * answers, and then restarts the program. The operations share one Facility through a shared
 * pointer, which keeps the options and the held releases alive while spawned work still uses them.
 * The command and the page's check note their outcome in the same CheckRecord.
 */
#include "updater/facility.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "bridge/contract.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "updater/install.hpp"

namespace veydra::updater {
namespace {

using bridge::Value;
using nlohmann::json;

spdlog::logger& logger() {
    return log::get(log::updater_target);
}

// The updates offered to the page, by handle, until the page lets go of them.
class HeldUpdates {
  public:
    // Handles count up from 1 and are not reused, so a stale rid cannot come to mean a newer
    // release. Two checks that find the same version hold it twice, under two rids.
    std::uint64_t hold(Release release) {
        const std::scoped_lock lock(mutex_);
        const auto rid = next_rid_++;
        held_.emplace(rid, std::move(release));
        return rid;
    }

    // Returns a copy, so the lock is not kept during a download and a release let go meanwhile
    // does not disturb the work already using it.
    std::expected<Release, std::string> find(std::uint64_t rid) const {
        const std::scoped_lock lock(mutex_);
        const auto found = held_.find(rid);
        if (found == held_.end()) return std::unexpected(unknown(rid));
        return found->second;
    }

    // Letting go of the same rid twice is an error the second time, since erase then finds
    // nothing.
    std::expected<void, std::string> release(std::uint64_t rid) {
        const std::scoped_lock lock(mutex_);
        if (held_.erase(rid) == 0) return std::unexpected(unknown(rid));
        return {};
    }

  private:
    static std::string unknown(std::uint64_t rid) {
        return fmt::format("no resource is held under rid {}", rid);
    }

    // Guards both the map and the counter; mutable because find is const and still has to lock.
    mutable std::mutex mutex_;
    std::uint64_t next_rid_ = 1;
    std::map<std::uint64_t, Release> held_;
};

// `events` is a reference, so the hub must outlive every operation that can still report progress.
struct Facility {
    FacilityOptions options;
    bridge::EventHub& events;
    HeldUpdates held;
};

// The pointer leads into `args` and is valid only as long as `args` is; null stands for a missing
// key or for arguments that are not an object.
const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

// Accepts whole numbers from 0 up to the largest signed 64-bit value: 7 passes, while -1, 7.0 and
// "7" are refused. An unsigned number above that range turns negative in the signed read and is
// refused too. Whether the rid is held is found out later, by find or release.
std::expected<std::uint64_t, std::string> rid_argument(const json& args,
                                                       std::string_view operation) {
    const auto* rid = member(args, "rid");
    if (!rid || !rid->is_number_integer() || rid->get<std::int64_t>() < 0) {
        return std::unexpected(fmt::format("{} needs the resource's `rid`", operation));
    }
    return rid->get<std::uint64_t>();
}

std::expected<std::string, std::string> channel_argument(const json& args,
                                                         std::string_view operation) {
    // The type test has to come before get_ref, which throws when the value is not a string.
    // Checking the name here lets the download ignore the result of each emit.
    const auto* channel = member(args, "channel");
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

bridge::OperationReply as_reply(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return Value(nullptr);
}

// A missing date or body is sent as null rather than left out, so the page finds the same five
// keys in each update.
Value update_object(const Release& release, std::string_view current_version, std::uint64_t rid) {
    return {
        {"version", release.version},
        {"date", release.pub_date ? Value(date_text(*release.pub_date)) : Value()},
        {"body", release.notes ? Value(*release.notes) : Value()},
        {"current_version", current_version},
        {"rid", rid},
    };
}

// Notes how a check went.
template <class T>
void note_check(CheckRecord& record, const std::expected<T, std::string>& outcome,
                const std::optional<std::string>& offered) {
    // The outcome is tested first, so `offered` counts only when the check succeeded; there, an
    // empty one means up to date.
    if (!outcome) {
        record.note("failed: " + outcome.error());
    } else {
        record.note(offered ? *offered + " offered" : "up to date");
    }
}

// Two layers of result: an error means the check failed, while a value holding no release means
// there is nothing newer to offer.
std::expected<std::optional<Release>, std::string> checked_release(const Facility& facility) {
    auto updater = Updater::create(facility.options.settings, facility.options.http);
    if (!updater) return std::unexpected(updater.error());
    return updater->check();
}

bridge::OperationReply check_for_page(Facility& facility) {
    auto release = checked_release(facility);
    // Noted before the early returns below, so that failures and "up to date" are recorded as well
    // as offers.
    note_check(*facility.options.record, release,
               release && *release ? std::optional((*release)->version) : std::nullopt);
    if (!release) return std::unexpected(release.error());
    if (!*release) return Value(nullptr);
    // hold receives a copy because the release is still read for the reply.
    const auto rid = facility.held.hold(**release);
    return update_object(**release, facility.options.settings.current_version, rid);
}

// Downloads and verifies the held update's package.
std::expected<std::string, std::string> download_held(Facility& facility, std::uint64_t rid,
                                                      const std::string& channel) {
    // The release stays held whether or not the download succeeds, so the page can try again with
    // the same rid until it closes it.
    const auto held = facility.held.find(rid);
    if (!held) return std::unexpected(held.error());
    auto updater = Updater::create(facility.options.settings, facility.options.http);
    if (!updater) return std::unexpected(updater.error());
    return updater->fetch_verified(*held, [&](const Value& message) {
        (void)facility.events.emit(channel, message);  // the name was checked beforehand
    });
}

// Installs over the program's file; the page has its answer before the restart.
void install_and_restart(Facility& facility, std::string_view package,
                         const bridge::OperationResponder& respond) {
    const auto program = paths::program_path();
    if (!program) {
        respond(std::unexpected(program.error()));
        return;
    }
    // Each way out of this function responds exactly once; a failed install returns here, so the
    // restart is reached only with the new file in place.
    if (auto installed = install(*program, package); !installed) {
        logger().warn("Update not installed: {}", installed.error());
        respond(std::unexpected(installed.error()));
        return;
    }
    logger().info("Update installed over {}", program->string());
    respond(Value(nullptr));
    facility.options.restart(*program);
}

// Downloads the held update, its progress on the page's channel, and installs it.
void download_and_install(const std::shared_ptr<Facility>& facility, const json& args,
                          const bridge::OperationResponder& respond) {
    // Arguments are checked before any work is spawned, so a malformed request is answered at
    // once.
    auto request = download_arguments(args, contract::operation::updater_download_and_install);
    if (!request) {
        respond(std::unexpected(request.error()));
        return;
    }
    // The task captures copies of `facility` and `respond` and owns the parsed request, because
    // the references passed in, `args` included, may be gone by the time it runs.
    facility->options.spawn([facility, respond, request = std::move(*request)] {
        const auto package = download_held(*facility, request.rid, request.channel);
        if (!package) {
            logger().warn("Update not installed: {}", package.error());
            respond(std::unexpected(package.error()));
            return;
        }
        install_and_restart(*facility, *package, respond);
    });
}

void add_operations(bridge::Registry& registry, const std::shared_ptr<Facility>& facility) {
    const auto spawn = facility->options.spawn;
    registry.add_operation(contract::operation::updater_check, contract::error::update_check_failed,
                           [facility, spawn](const json&, bridge::OperationResponder respond) {
                               spawn([facility, respond] { respond(check_for_page(*facility)); });
                           });
    registry.add_operation(contract::operation::updater_download_and_install,
                           contract::error::update_install_failed,
                           [facility](const json& args, bridge::OperationResponder respond) {
                               download_and_install(facility, args, respond);
                           });
    // Answered directly instead of through the spawner: it only erases a map entry under a short
    // lock.
    registry.add_operation(contract::operation::resources_close, contract::error::invalid_arguments,
                           [facility](const json& args, bridge::OperationResponder respond) {
                               const auto rid = rid_argument(args, "resources.close");
                               if (!rid) {
                                   respond(std::unexpected(rid.error()));
                                   return;
                               }
                               respond(as_reply(facility->held.release(*rid)));
                           });
}

}  // namespace

// Each note replaces the one before; time and text are set under one lock, so a reader never sees
// the time of one check with the text of another.
void CheckRecord::note(std::string text) {
    const std::scoped_lock lock(mutex_);
    last_ = Outcome{std::chrono::system_clock::now(), std::move(text)};
}

std::optional<CheckRecord::Outcome> CheckRecord::last() const {
    const std::scoped_lock lock(mutex_);
    return last_;
}

// All four keys are present in each reply; a field without a value becomes null.
nlohmann::ordered_json to_json(const UpdateInfo& info) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? Value(*value) : Value();
    };
    return {{"available", info.available},
            {"version", text(info.version)},
            {"date", text(info.date)},
            {"body", text(info.body)}};
}

// Unlike the page's check, this one holds no release and gives out no rid, so its result informs
// but cannot be used to start a download.
std::expected<UpdateInfo, std::string> check(const Settings& settings, const http::Client& http) {
    const auto updater = Updater::create(settings, http);
    if (!updater) {
        return std::unexpected(fmt::format("Erreur initialisation updater : {}", updater.error()));
    }
    const auto release = updater->check();
    if (!release) {
        return std::unexpected(fmt::format("Erreur vérification MAJ : {}", release.error()));
    }
    // The default UpdateInfo has `available` false and no texts, which becomes the reply for an
    // up-to-date program.
    if (!*release) return UpdateInfo{};
    const auto& offered = **release;
    return UpdateInfo{
        .available = true,
        .version = offered.version,
        .date = offered.pub_date ? std::optional(date_text(*offered.pub_date)) : std::nullopt,
        .body = offered.notes,
    };
}

void register_updater(bridge::Registry& registry, bridge::EventHub& events,
                      FacilityOptions options) {
    // The command copies the settings, client and record out of `options`, so this must come
    // before `options` is moved into the Facility below. The record is a shared pointer, so both
    // sides still write to one object.
    registry.add_command(
        commands::spec_of(contract::command::check_for_updates),
        [settings = options.settings, http = options.http,
         record = options.record](const bridge::Arguments&) -> bridge::Reply {
            logger().info("check_for_updates requested");
            const auto info = check(settings, http);
            // `version` is empty when nothing is offered, which note_check records as "up to
            // date".
            note_check(*record, info, info ? info->version : std::nullopt);
            if (!info) {
                return std::unexpected(bridge::Failure{.code = contract::error::update_check_failed,
                                                       .text = info.error()});
            }
            return to_json(*info);
        });
    add_operations(registry, std::make_shared<Facility>(std::move(options), events));
}

}  // namespace veydra::updater
