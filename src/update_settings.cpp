// The self-update settings an executable is built with: those its build gives
// (VEYDRA_UPDATE_ENDPOINT, VEYDRA_UPDATE_PUBKEY, VEYDRA_UPDATE_CA_FILE, and
// VEYDRA_SELF_UPDATE_OFF for a package manager's build), else the defaults of config.hpp. This file
// is compiled into each executable rather than into the library, so that a test build of the
// program can carry settings of its own.
#include "config.hpp"
#include "updater/release.hpp"
#include "updater/updater.hpp"

namespace veydra::updater {
namespace {

#ifdef VEYDRA_UPDATE_ENDPOINT
constexpr std::string_view endpoint = VEYDRA_UPDATE_ENDPOINT;
#else
constexpr std::string_view endpoint = config::default_update_endpoint;
#endif

#ifdef VEYDRA_UPDATE_PUBKEY
constexpr std::string_view public_key = VEYDRA_UPDATE_PUBKEY;
#else
constexpr std::string_view public_key = config::default_update_public_key;
#endif

#ifdef VEYDRA_UPDATE_CA_FILE
constexpr std::string_view ca_file = VEYDRA_UPDATE_CA_FILE;
#else
constexpr std::string_view ca_file;  // the system's authorities
#endif

#ifdef VEYDRA_SELF_UPDATE_OFF
constexpr bool self_update = false;
#else
constexpr bool self_update = true;
#endif

}  // namespace

Settings settings_from_config() {
    return {
        .endpoint = std::string(endpoint),
        .public_key = std::string(public_key),
        .current_version = std::string(config::version),
        .target = current_target(),
        .ca_file = std::string(ca_file),
        .self_update = self_update,
    };
}

}  // namespace veydra::updater
