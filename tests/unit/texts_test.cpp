// The back end's texts: the page's, written once, in both of its languages.
#include "texts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace veydra::texts {
namespace {

// The match is exact: capitals, a region after the language and a trailing space each give no
// language, as the empty string does. A caller with such a code gets nullopt, not a default
// language.
TEST(Locale, OnlyThePagesTwoCodesNameALanguage) {
    struct Case {
        std::string_view code;
        std::optional<Locale> locale;
    };
    // Keep the count equal to the rows: a missing row would be filled with an empty code and no
    // locale, which passes unnoticed.
    constexpr std::array<Case, 7> cases{{
        {"fr", Locale::fr},
        {"en", Locale::en},
        {"de", std::nullopt},
        {"", std::nullopt},
        {"EN", std::nullopt},
        {"en-GB", std::nullopt},
        {"fr ", std::nullopt},
    }};
    for (const auto& c : cases) EXPECT_EQ(locale_named(c.code), c.locale) << c.code;
    // Round trip: the code written out for a locale must name that same locale when read back.
    for (const Locale locale : {Locale::fr, Locale::en}) {
        EXPECT_EQ(locale_named(code_of(locale)), locale);
    }
}

// The exact bytes: em dash E2 80 94, é C3 A9, è C3 A8, î C3 AE, ê C3 AA.
TEST(Texts, HoldThePagesTextsForTheKillSwitchRemovedByAnotherProgram) {
    struct Case {
        Text text;
        std::string_view fr;
        std::string_view en;
    };
    // Comparing bytes also pins the composed form of the accents: an e followed by a combining
    // acute, 65 CC 81, looks like C3 A9 on screen but fails here.
    const std::array<Case, 3> cases{{
        {notify::killswitch_removed,
         "Veydra : le kill-switch a \xC3\xA9t\xC3\xA9 retir\xC3\xA9 par un autre programme "
         "\xE2\x80\x94 votre trafic n'est plus bloqu\xC3\xA9",
         "Veydra: the kill switch was removed by another program \xE2\x80\x94 your traffic is "
         "no longer blocked"},
        {notify::killswitch_restored,
         "Veydra : le kill-switch retir\xC3\xA9 par un autre programme a \xC3\xA9t\xC3\xA9 remis "
         "en place",
         "Veydra: the kill switch removed by another program was put back"},
        {tray::killswitch_removed, "Kill-switch retir\xC3\xA9 par un autre programme",
         "Kill switch removed by another program"},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(c.text.in(Locale::fr), c.fr);
        EXPECT_EQ(c.text.in(Locale::en), c.en);
    }
}

}  // namespace
}  // namespace veydra::texts
