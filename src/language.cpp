/*
 * Keeps the page's language as one member of a JSON settings file and registers the command that
 * changes it. Loading and saving both go through read_settings, which tells a missing file from an
 * unusable one; loading then falls back to French, saving to an empty object. The command checks
 * the code, saves, applies the language and only then reports how the saving went.
 */
#include "language.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.hpp"
#include "file_replace.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace veydra::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by loading and saving; under another name, languages already stored would no longer be
// found.
constexpr const char* locale_member = "locale";

spdlog::logger& logger() {
    return log::get(log::app_target);
}

// The file's settings: nothing when there is no file, an error when it cannot be read or is
// not a JSON object.
std::expected<std::optional<json>, std::string> read_settings(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code error;
        // Only a definite absence counts as no file. A file that exists but does not open, or a
        // path that cannot be examined, is an error.
        if (!fs::exists(file, error) && !error) return std::nullopt;
        return std::unexpected(fmt::format("{} cannot be read", file.string()));
    }
    // Copied through the stream buffer, which turns a read error (a directory at the path)
    // into no text rather than an exception.
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, bad or empty text gives a discarded value, which is no object and so
    // fails the next test, as a valid array like [] does.
    json settings = json::parse(text.str(), nullptr, false);
    if (!settings.is_object()) {
        return std::unexpected(fmt::format("{} holds no settings object", file.string()));
    }
    return settings;
}

}  // namespace

fs::path settings_file_path() {
    return paths::config_directory() / "veydra" / "settings.json";
}

texts::Locale load_language(const fs::path& file) {
    const auto settings = read_settings(file);
    if (!settings) {
        logger().warn("The language is not read: {}", settings.error());
        return texts::Locale::fr;
    }
    // A missing file or member is the normal first start, so French is returned without a warning.
    if (!*settings || !(*settings)->contains(locale_member)) return texts::Locale::fr;
    const json& code = (**settings)[locale_member];
    const auto locale =
        code.is_string() ? texts::locale_named(code.get<std::string>()) : std::nullopt;
    // Reached with a member of the wrong type too: a stored 5 is logged as 5 and gives French.
    if (!locale) logger().warn("The language is not read: {} is no language", code.dump());
    return locale.value_or(texts::Locale::fr);
}

std::expected<void, std::string> save_language(texts::Locale locale, const fs::path& file) {
    // Settings that cannot be read are not kept: the language replaces them.
    json settings = read_settings(file).value_or(std::nullopt).value_or(json::object());
    // Replaces just this member: {"a": 1} becomes {"a": 1, "locale": ...}.
    settings[locale_member] = texts::code_of(locale);
    if (auto made = paths::make_private_directory(file.parent_path()); !made) return made;
    return replace_file(file, settings.dump(2) + "\n", 0600);
}

void add_language_command(bridge::Registry& registry, std::function<void(texts::Locale)> changed) {
    registry.add_command(
        commands::spec_of(contract::command::set_language),
        [changed = std::move(changed)](const bridge::Arguments& args) -> bridge::Reply {
            const auto& code = args.text("locale");
            const auto locale = texts::locale_named(code);
            if (!locale) {
                return std::unexpected(bridge::Failure{
                    .code = contract::error::invalid_arguments,
                    .text = fmt::format("Unknown language \"{}\": the page's are \"fr\" and \"en\"",
                                        code)});
            }
            // The result is held back until changed has run, so a failed write does not keep the
            // language from applying.
            const auto saved = save_language(*locale);
            changed(*locale);
            if (!saved) {
                logger().warn("The language is not stored: {}", saved.error());
                return std::unexpected(bridge::Failure{.code = contract::error::settings_not_saved,
                                                       .text = saved.error()});
            }
            return bridge::Value();
        });
}

}  // namespace veydra::language
