/*
 * Runs an update from configuration to verified package. create checks the settings and decodes
 * the public key once, so an Updater exists only with an HTTPS endpoint and a readable key. check
 * asks the server and returns a Release only if it is newer than the running version; the caller
 * hands that Release to fetch_verified, which downloads the package and checks it. Both steps are
 * const and keep nothing between calls.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "log.hpp"
#include "updater/verification.hpp"
#include "updater/version.hpp"

namespace veydra::updater {
namespace {

using namespace std::chrono_literals;

// 1u << 20 is 1,048,576. It limits the release description only; the package has its own limit in
// the settings.
constexpr std::uint64_t max_description_size = 1u << 20;
constexpr auto check_time_limit = 30s;

}  // namespace

Updater::Updater(Settings settings, minisign::PublicKey key, http::Client http)
    : settings_(std::move(settings)), key_(key), http_(std::move(http)) {}

std::expected<Updater, std::string> Updater::create(Settings settings, http::Client http) {
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
    // The endpoint is tested as configured, before expand_url fills in its placeholders.
    if (!is_https(settings.endpoint)) {
        return std::unexpected(
            fmt::format("the update endpoint {} does not use HTTPS", settings.endpoint));
    }
    // The key is wrapped twice: base64 around the text of a key file, which read_public_key then
    // parses. Each layer has its own error message.
    const auto file = minisign::decode_base64(settings.public_key);
    if (!file) return std::unexpected(fmt::format("the update public key is {}", file.error()));
    const auto key = minisign::read_public_key(*file);
    if (!key) return std::unexpected(fmt::format("the update public key: {}", key.error()));
    return Updater(std::move(settings), *key, std::move(http));
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
    if (!settings_.self_update) return std::nullopt;
    const auto url =
        expand_url(settings_.endpoint, {
                                           .current_version = settings_.current_version,
                                           .target = settings_.target.platform,
                                           .arch = settings_.target.arch,
                                           .bundle_type = bundle_type,
                                       });
    auto& logger = log::get(log::updater_target);
    logger.info("Checking for updates at {}", url);
    const auto fetched = fetch(http_, {.url = url,
                                       .accept = "application/json",
                                       .time_limit = check_time_limit,
                                       .size_limit = max_description_size});
    if (!fetched) return std::unexpected(fetched.error());
    // This has to come before the body is read: a 204 answer has no body, and parsing it as JSON
    // would turn "no update" into an error.
    if (fetched->status == 204) return std::nullopt;
    if (!is_success(fetched->status)) {
        return std::unexpected("update endpoint did not respond with a successful status code");
    }
    auto release = read_release(fetched->body, settings_.target.platform);
    if (!release) return std::unexpected(release.error());
    // read_release has already validated the offered version, so an error here means that the
    // running version is malformed.
    const auto order = compare_versions(release->version, settings_.current_version);
    if (!order) return std::unexpected(order.error());
    logger.info("The update server offers {}; running {}", release->version,
                settings_.current_version);
    // Equal versions give no update either. Build metadata does not count: 1.2.0+5 is not newer
    // than 1.2.0.
    if (*order <= 0) return std::nullopt;
    return std::move(*release);
}

std::expected<std::string, std::string> Updater::fetch_verified(const Release& release,
                                                                const Progress& progress) const {
    const auto signature = read_release_signature(release.signature);
    if (!signature) return std::unexpected(signature.error());
    auto package = download_package(http_, release.url, settings_.max_package_size, progress);
    if (!package) return package;
    // Until this succeeds the downloaded bytes are unverified and must not leave this function.
    // The version passed on is the offered one, so a package signed for another release is
    // refused.
    if (auto verified = verify_package(key_, *signature, release.version, *package); !verified) {
        return std::unexpected(verified.error());
    }
    return package;
}

}  // namespace veydra::updater
