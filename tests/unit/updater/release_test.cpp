/*
 * Checks the steps from a machine's names to a release that can be downloaded: building the
 * platform key, filling in the update URL, and reading the JSON description for that key. Each
 * step is driven by a table of inputs and expected results. The last one also pins the error
 * texts, because read_release reports the first thing wrong as a string instead of returning a
 * partly filled release.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace veydra::updater {
namespace {

TEST(UpdaterTarget, BuildsThePlatformKeyFromTheSystemNames) {
    struct Case {
        std::string_view os;
        std::string_view machine;
        std::string_view platform;
        std::string_view arch;
    };
    // The system name is lowercased and joined to the machine name with a hyphen; the machine name
    // passes through unchanged, even one such as armv7l.
    constexpr std::array cases{
        Case{"Linux", "x86_64", "linux-x86_64", "x86_64"},
        Case{"Linux", "aarch64", "linux-aarch64", "aarch64"},
        Case{"linux", "armv7l", "linux-armv7l", "armv7l"},
    };
    for (const auto& c : cases) {
        const auto target = target_for(c.os, c.machine);
        EXPECT_EQ(target.platform, c.platform);
        EXPECT_EQ(target.arch, c.arch);
    }
    // The machine part depends on where the test runs, so only the prefix can be fixed.
    EXPECT_TRUE(current_target().platform.starts_with("linux-"));
}

TEST(UpdaterUrl, ReplacesPlaceholdersPlainAndPercentEncoded) {
    struct Case {
        std::string_view url;
        std::string_view expanded;
    };
    // Percent-encoded braces match in either letter case, and a placeholder is replaced wherever
    // it occurs, as the doubled {{arch}} shows. An unknown name or a single pair of braces stays
    // in the URL as written and is no error.
    constexpr std::array cases{
        Case{"https://u.example/api/update.json", "https://u.example/api/update.json"},
        Case{"https://u.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
             "https://u.example/linux-x86_64/x86_64/1.0.0?kind=appimage"},
        Case{"https://u.example/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d",
             "https://u.example/linux-x86_64/1.0.0"},
        Case{"https://u.example/{{arch}}-{{arch}}", "https://u.example/x86_64-x86_64"},
        Case{"https://u.example/{{other}}/{target}", "https://u.example/{{other}}/{target}"},
    };
    // `target` holds the whole platform key, not just the system name, which is why
    // {{target}}/{{arch}} expands to linux-x86_64/x86_64.
    const UrlValues values{.current_version = "1.0.0",
                           .target = "linux-x86_64",
                           .arch = "x86_64",
                           .bundle_type = bundle_type};
    for (const auto& c : cases) {
        EXPECT_EQ(expand_url(c.url, values), c.expanded);
    }
}

TEST(UpdaterReleaseDescription, ReadsTheFieldsOrSaysWhatIsWrong) {
    using namespace std::string_view_literals;
    // The defaults let a case name only the fields it is about. A case without `error` must be
    // read successfully, and its empty `notes` or `date` then means the release carries none.
    struct Case {
        std::string_view name;
        std::string_view body;
        std::string_view error{};  // empty: read; a text ending in ": " is a prefix
        std::string_view url{};
        std::string_view notes{};
        std::string_view date{};
    };
    // Once `platforms` is present it alone decides: a missing entry is an error even when a
    // top-level url exists. Null counts as absent for the optional fields, but a value of another
    // type is refused. The body with the NUL needs its `sv` suffix, since a view made from a plain
    // char pointer would end at the NUL, lose the stray bracket and leave valid JSON.
    constexpr std::array cases{
        Case{.name = "platform entry",
             .body = R"({"version":"1.2.0","notes":"n","pub_date":"2026-12-01T10:30:00Z",
                         "platforms":{"linux-x86_64":{"url":"https://p/a","signature":"s"},
                                      "windows-x86_64":{"url":"https://p/w","signature":"t"}}})",
             .url = "https://p/a",
             .notes = "n",
             .date = "2026-12-01 10:30:00.0 +00:00:00"},
        Case{.name = "one package for every platform, nulls for the optional fields",
             .body = R"({"version":"1.2.0","notes":null,"pub_date":null,"url":"https://p/b",
                         "signature":"s"})",
             .url = "https://p/b"},
        Case{.name = "platforms win over the top-level package",
             .body = R"({"version":"1.2.0","url":"https://p/top","signature":"s",
                         "platforms":{"linux-x86_64":{"url":"https://p/a","signature":"s"}}})",
             .url = "https://p/a"},
        Case{.name = "no entry for this platform",
             .body = R"({"version":"1.2.0","url":"https://p/top","signature":"s",
                         "platforms":{"darwin-aarch64":{"url":"https://p/m","signature":"s"}}})",
             .error = "the platform `linux-x86_64` was not found in the response `platforms` "
                      "object"},
        Case{.name = "no url",
             .body = R"({"version":"1.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
             .error = "the `url` field was not set on the updater response"},
        Case{.name = "no signature",
             .body = R"({"version":"1.2.0","url":"https://p/b"})",
             .error = "the `signature` field was not set on the updater response"},
        Case{.name = "unreadable pub_date",
             .body = R"({"version":"1.2.0","pub_date":"yesterday","url":"u","signature":"s"})",
             .error = "invalid value for `pub_date`: `yesterday` is not an RFC 3339 date and "
                      "time: "},
        Case{.name = "not JSON",
             .body = "<html>Not found</html>",
             .error = "failed to deserialize update response: "},
        Case{.name = "text after a NUL byte, which the JSON library took for the end",
             .body = "{\"version\":\"1.2.0\",\"url\":\"u\",\"signature\":\"s\"}\0]"sv,
             .error = "failed to deserialize update response: "},
        Case{.name = "not an object",
             .body = R"(["1.2.0"])",
             .error = "failed to deserialize update response: not a JSON object"},
        Case{.name = "no version",
             .body = R"({"url":"u","signature":"s"})",
             .error = "failed to deserialize update response: missing field `version`"},
        Case{.name = "version not semantic",
             .body = R"({"version":"1.2","url":"u","signature":"s"})",
             .error = "failed to deserialize update response: `1.2` is not a semantic version: "},
        Case{.name = "notes of the wrong type",
             .body = R"({"version":"1.2.0","notes":["a"],"url":"u","signature":"s"})",
             .error = "failed to deserialize update response: `notes` is not a string"},
        Case{.name = "platforms of the wrong type",
             .body = R"({"version":"1.2.0","platforms":[],"url":"u","signature":"s"})",
             .error = "failed to deserialize update response: `platforms` is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is fixed instead of taken from current_target(), so the table gives the same
        // results on any machine.
        const auto release = read_release(c.body, "linux-x86_64");
        if (!c.error.empty()) {
            ASSERT_FALSE(release.has_value());
            // Only a trailing ": " marks a prefix, used where a more detailed reason follows.
            // "failed to deserialize update response: not a JSON object" has one in the middle and
            // is still compared whole.
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(release.error().starts_with(c.error)) << release.error();
            } else {
                EXPECT_EQ(release.error(), c.error);
            }
            // Keeps the checks below from reading a release out of a failed result.
            continue;
        }
        ASSERT_TRUE(release.has_value()) << release.error();
        EXPECT_EQ(release->version, "1.2.0");
        EXPECT_EQ(release->url, c.url);
        // An absent field and an empty string look the same here; no case has empty notes in its
        // body.
        EXPECT_EQ(release->notes.value_or(""), c.notes);
        EXPECT_EQ(release->pub_date ? date_text(*release->pub_date) : "", c.date);
        // Every readable case signs its expected package with "s". The windows entry carries "t",
        // so taking the wrong platform's signature would show here.
        EXPECT_EQ(release->signature, "s");
    }
}

}  // namespace
}  // namespace veydra::updater
