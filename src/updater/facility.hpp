// What the page and the back end reach of the updater through the command bridge: the
// `check_for_updates` command and the page's self-update operations.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/events.hpp"
#include "bridge/registry.hpp"
#include "http.hpp"
#include "updater/updater.hpp"

namespace veydra::updater {

// The reply of `check_for_updates`.
struct UpdateInfo {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> date;
    std::optional<std::string> body;
};

nlohmann::ordered_json to_json(const UpdateInfo& info);

// Fails with "Erreur initialisation updater : {}" when the updater cannot be set up, and
// with "Erreur vérification MAJ : {}" when the check fails.
std::expected<UpdateInfo, std::string> check(const Settings& settings, const http::Client& http);

// How the program's last update check went, whoever asked for it, for a problem report.
class CheckRecord {
  public:
    struct Outcome {
        std::chrono::system_clock::time_point at;
        std::string text;  // "up to date", "1.2.0 offered", or "failed: " and the reason
    };

    void note(std::string text);
    std::optional<Outcome> last() const;

  private:
    mutable std::mutex mutex_;
    std::optional<Outcome> last_;
};

struct FacilityOptions {
    Settings settings;
    http::Client http;
    // Runs the operations' work off the UI thread.
    bridge::Spawner spawn;
    // Called on a background thread after an update was installed over the program's file,
    // with that file, once the page has its answer: the program restarts into it.
    std::function<void(const std::filesystem::path& program)> restart;
    std::shared_ptr<CheckRecord> record = std::make_shared<CheckRecord>();
};

// Adds `check_for_updates` and the page's operations: "updater.check" (null, or the update
// with `version`, `date`, `body`, `current_version` and `rid`, the handle of the update held
// here), "updater.download_and_install" {rid, channel} (downloads, verifies and installs,
// then restarts), and "resources.close" {rid} (lets go of the held update). Progress
// messages go out on the event named by `channel`. The program file is paths::program_path().
void register_updater(bridge::Registry& registry, bridge::EventHub& events,
                      FacilityOptions options);

}  // namespace veydra::updater
