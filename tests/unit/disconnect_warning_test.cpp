// When the back end itself warns that the box went away, and with which text.
#include "disconnect_warning.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace veydra {
namespace {

using texts::Text;

// One event fed to the warning and the answer expected for it. The defaults mean no window and no
// warning, so a step that lists only an event asserts that the back end stays silent.
struct Step {
    std::string_view event;
    bool window = false;
    std::optional<Text> warning = std::nullopt;
};

struct Case {
    std::string_view name;
    bool kill_switch_on = false;
    std::vector<Step> steps;
    // Left at 0, as in the case where a window is always there, it asserts that the switch is
    // never asked.
    int kill_switch_asked = 0;  // it is asked only for a warning
};

constexpr Text unprotected = texts::notify::disconnected;
constexpr Text blocked = texts::notify::disconnected_blocked;

// State carries from step to step within a case, but never between cases. In the third case, the
// first disconnection warns (asked once), the two repeats stay silent, the connection arms the
// warning again and the last disconnection warns (asked twice). Some cases begin with
// "box-disconnected": no earlier connection is needed for a warning.
const std::array<Case, 7> cases{{
    {.name = "without a window, the box going away leaves the traffic unprotected",
     .steps = {{"box-connected"}, {"box-disconnected", false, unprotected}},
     .kill_switch_asked = 1},
    {.name = "with the kill switch on, the traffic is blocked",
     .kill_switch_on = true,
     .steps = {{"box-connected"}, {"box-disconnected", false, blocked}},
     .kill_switch_asked = 1},
    {.name = "once per disconnection: again only after the box came back",
     .steps = {{"box-connected"},
               {"box-disconnected", false, unprotected},
               {"box-disconnected"},
               {"box-disconnected"},
               {"box-connected"},
               {"box-disconnected", false, unprotected}},
     .kill_switch_asked = 2},
    {.name = "with a window, the page warns and the back end does not",
     .kill_switch_on = true,
     .steps = {{"box-connected", true},
               {"box-disconnected", true},
               {"box-connected", true},
               {"box-disconnected", true}}},
    {.name = "a window made after a warning: the next disconnection is the page's",
     .steps = {{"box-disconnected", false, unprotected},
               {"box-connected", true},
               {"box-disconnected", true}},
     .kill_switch_asked = 1},
    {.name = "a window made while the box is away: no second warning when it goes again",
     .steps = {{"box-disconnected", false, unprotected}, {"box-disconnected", true}},
     .kill_switch_asked = 1},
    {.name = "other events change nothing",
     .steps = {{"box-connected"},
               {"status-updated"},
               {"tor-bootstrap-complete"},
               {"navigate-settings"},
               {"box-disconnected", false, unprotected},
               {"status-updated"},
               {"box-disconnected"}},
     .kill_switch_asked = 1},
}};

// Maps a missing warning to a plain word, so both sides of a comparison are text and a failure
// prints readably.
std::string_view shown(const std::optional<Text>& warning) {
    return warning ? warning->en : "(none)";
}

TEST(DisconnectWarning, WarnsOncePerDisconnectionWhileNoWindowExists) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        DisconnectWarning warning([&] {
            ++asked;
            return c.kill_switch_on;
        });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i << ": " << step.event);
            // Silent steps are fed and checked too, since they may change what a later step
            // answers.
            EXPECT_EQ(shown(warning.on_event(step.event, step.window)), shown(step.warning));
        }
        // Catches a switch asked on a silent step, which the texts alone would not show.
        EXPECT_EQ(asked, c.kill_switch_asked);
    }
}

// "box" and the empty string check that a mere prefix of a followed name does not match.
// "kill-switch-changed" is not followed either, although the switch decides the text.
TEST(DisconnectWarning, FollowsTheBoxsComingsAndGoingsOnly) {
    for (const std::string_view event : {"box-connected", "box-disconnected"}) {
        EXPECT_TRUE(DisconnectWarning::follows(event)) << event;
    }
    for (const std::string_view event :
         {"status-updated", "tor-bootstrap-complete", "kill-switch-changed", "box", ""}) {
        EXPECT_FALSE(DisconnectWarning::follows(event)) << event;
    }
}

TEST(DisconnectWarning, TheTextsAreThePagesInBothLanguages) {
    // The literal is split after \xA9 because a hex escape takes in every hex digit that follows:
    // joined, the "c" of "connect" would become part of the escape. The other escapes are followed
    // by letters or spaces that are not hex digits, or end the literal.
    EXPECT_EQ(unprotected.in(texts::Locale::fr),
              "Veydra : bo\xC3\xAEtier d\xC3\xA9"
              "connect\xC3\xA9 \xE2\x80\x94 votre trafic n'est plus prot\xC3\xA9g\xC3\xA9");
    EXPECT_EQ(unprotected.in(texts::Locale::en),
              "Veydra: box disconnected \xE2\x80\x94 your traffic is no longer protected");
    EXPECT_EQ(blocked.in(texts::Locale::fr),
              "Veydra : bo\xC3\xAEtier d\xC3\xA9"
              "connect\xC3\xA9 \xE2\x80\x94 votre trafic est bloqu\xC3\xA9");
    EXPECT_EQ(blocked.in(texts::Locale::en),
              "Veydra: box disconnected \xE2\x80\x94 your traffic is blocked");
}

}  // namespace
}  // namespace veydra
