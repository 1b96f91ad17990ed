// The back end's language: the settings file that keeps it, and `set_language`.
#include "language.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using texts::Locale;

// Each test gets its own configuration directory.
class Language : public testing::Test {
  protected:
    // Spelled out here instead of taken from `settings_file_path()`, so that the first test can
    // hold the two paths against each other.
    fs::path file() const { return config_.path() / "veydra" / "settings.json"; }
    const fs::path& config() const { return config_.path(); }

    // Puts raw text in the settings file without going through `save_language`. An ofstream
    // creates a file but no directories, hence the first step.
    void write(std::string_view content) const {
        fs::create_directories(file().parent_path());
        // Opening truncates, so a second `write` replaces the first. The temporary stream closes
        // at the end of the statement, and the content is there for the next read.
        std::ofstream(file(), std::ios::binary) << content;
    }

    std::string content() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    // Must stay declared before `xdg_`, which takes its value from this path: members are
    // initialised in the order of their declaration.
    TempDir config_;
    ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().native()};
};

TEST_F(Language, TheSettingsFileIsTheProgramsOwnInTheConfigurationDirectory) {
    EXPECT_EQ(settings_file_path(), file());
}

TEST_F(Language, FrenchUntilALanguageIsStored) {
    EXPECT_EQ(load_language(), Locale::fr);
    // Reading must not create the file: French is an answer here, not a stored value.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Language, TheStoredLanguageIsReadBack) {
    // French is also the default, so it comes after English: a save that did nothing would leave
    // `en` in the file and fail the second round.
    for (const Locale locale : {Locale::en, Locale::fr, Locale::en}) {
        SCOPED_TRACE(texts::code_of(locale));
        ASSERT_TRUE(save_language(locale));
        EXPECT_EQ(load_language(), locale);
        // Comparing parsed values leaves the layout of the file free but allows no second key. The
        // extra parentheses keep the comma inside the braces from splitting the macro's arguments.
        EXPECT_EQ(json::parse(content()), (json{{"locale", texts::code_of(locale)}}));
    }
}

TEST_F(Language, TheFileIsTheUsersOnlyInADirectoryOfTheUsersOnly) {
    ASSERT_TRUE(save_language(Locale::en));
    // The mask leaves the nine read, write and execute bits, so the file has to be exactly 0600
    // and its directory 0700.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Nothing else is left beside it, such as the file written before the rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(Language, OtherSettingsOfTheFileAreKept) {
    write(R"({"locale": "fr", "later": {"kept": [1, 2]}})");
    ASSERT_TRUE(save_language(Locale::en));
    EXPECT_EQ(json::parse(content()),
              json::parse(R"({"locale": "en", "later": {"kept": [1, 2]}})"));
}

TEST_F(Language, SettingsWithoutALanguageOfThePageHoldNone) {
    // Text that is not JSON, then JSON that is no object, then objects whose `locale` is missing,
    // of another type or unknown. "EN" shows that codes are compared with their case.
    constexpr std::array<std::string_view, 9> contents{
        "",
        "not json",
        "[]",
        R"("en")",
        "{}",
        R"({"locale": 3})",
        R"({"locale": null})",
        R"({"locale": "de"})",
        R"({"locale": "EN"})",
    };
    for (const auto text : contents) {
        SCOPED_TRACE(text);
        // Replaces the English that the previous round stored; otherwise the next check would read
        // that back instead of the default.
        write(text);
        EXPECT_EQ(load_language(), Locale::fr);
        // Storing a language mends the file.
        ASSERT_TRUE(save_language(Locale::en));
        EXPECT_EQ(load_language(), Locale::en);
    }
}

// Unlike a missing file, the path exists here, so a check for existence alone would not be enough.
TEST_F(Language, AFileThatCannotBeReadHoldsNone) {
    fs::create_directories(file());  // a directory where the file should be
    EXPECT_EQ(load_language(), Locale::fr);
}

TEST_F(Language, StoringWhereNoDirectoryCanBeMadeFailsWithTheReason) {
    // Points the variable at a regular file until the end of the test, so the `veydra` directory
    // cannot be made below it.
    const ScopedEnv xdg("XDG_CONFIG_HOME", (config() / "a-file").native());
    std::ofstream(config() / "a-file") << "not a directory";
    const auto saved = save_language(Locale::en);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
}

// `set_language` as the page calls it, with what it hands on.
class SetLanguage : public Language {
  protected:
    SetLanguage() {
        add_language_command(registry_, [this](Locale locale) { changes.push_back(locale); });
    }

    // The reply: "null", or "error: ", the code and the text. The command answers at once.
    std::string call(const json& args) {
        // Stays as it is when `dispatch` returns without having replied, so a missing reply fails
        // the caller's comparison.
        std::string outcome = "no reply";
        registry_.dispatch("set_language", args, [&](bridge::Reply reply) {
            outcome = reply ? reply->dump()
                            : fmt::format("error: [{}] {}", reply.error().code.name(),
                                          reply.error().text);
        });
        return outcome;
    }

    std::vector<Locale> changes;

  private:
    // A task handed to this function is dropped and fails the test, so the reply has to come from
    // within `dispatch`.
    bridge::Registry registry_{[](std::function<void()>) { ADD_FAILURE() << "not at once"; }};
};

TEST_F(SetLanguage, StoresAndHandsOnEachLanguageOfThePage) {
    EXPECT_EQ(call({{"locale", "en"}}), "null");
    EXPECT_EQ(load_language(), Locale::en);
    EXPECT_EQ(call({{"locale", "fr"}}), "null");
    EXPECT_EQ(load_language(), Locale::fr);
    EXPECT_EQ(changes, (std::vector<Locale>{Locale::en, Locale::fr}));
}

TEST_F(SetLanguage, AnythingElseIsAnErrorAndChangesNothing) {
    // English is stored first because French is the default: the last check can then tell an
    // untouched file from a lost one.
    ASSERT_EQ(call({{"locale", "en"}}), "null");
    changes.clear();
    const std::array<json, 7> refused{
        json{{"locale", "de"}},  json{{"locale", ""}},      json{{"locale", "EN"}},
        json{{"locale", " fr"}}, json{{"locale", "fr-FR"}}, json{{"locale", 1}},
        json::object(),
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.dump());
        // The streamed `call(args)` runs only when the check fails, and sends the command again to
        // show its reply.
        EXPECT_TRUE(call(args).starts_with("error: ")) << call(args);
    }
    EXPECT_EQ(call({{"locale", "de"}}),
              R"(error: [invalid_arguments] Unknown language "de": the page's are "fr" and "en")");
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(load_language(), Locale::en);
}

TEST_F(SetLanguage, ALanguageThatCannotBeStoredStillAppliesAndTheReplySaysWhy) {
    const ScopedEnv xdg("XDG_CONFIG_HOME", (config() / "a-file").native());
    std::ofstream(config() / "a-file") << "not a directory";
    const std::string reply = call({{"locale", "en"}});
    EXPECT_TRUE(reply.starts_with("error: [settings_not_saved] ")) << reply;
    EXPECT_NE(reply.find("Not a directory"), std::string::npos) << reply;
    // Handing on does not depend on the save: the language arrives once although the reply is an
    // error.
    EXPECT_EQ(changes, std::vector<Locale>{Locale::en});
}

}  // namespace
}  // namespace veydra::language
