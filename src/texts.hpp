// What the back end says without the page, in the person's language: the tray's labels and
// tooltips, its own notifications and the problem report's save dialog. The texts are the
// page's own (ui/src/i18n, the keys under "tray.", "notify." and "report_file."), written into
// texts_table.hpp at build time, so that each is written once.
#pragma once

#include <optional>
#include <string_view>

namespace veydra::texts {

// The two languages of the page; French is the default.
enum class Locale { fr, en };

// The language of a page's code: "fr" or "en", nothing for any other.
constexpr std::optional<Locale> locale_named(std::string_view code) {
    if (code == "fr") return Locale::fr;
    if (code == "en") return Locale::en;
    return std::nullopt;
}

constexpr std::string_view code_of(Locale locale) {
    return locale == Locale::en ? "en" : "fr";
}

// One text in each language.
struct Text {
    std::string_view fr;
    std::string_view en;

    constexpr std::string_view in(Locale locale) const { return locale == Locale::en ? en : fr; }
    bool operator==(const Text&) const = default;
};

}  // namespace veydra::texts

#include "texts_table.hpp"  // IWYU pragma: export
