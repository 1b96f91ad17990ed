/*
 * Checks how an nftables listing is judged and which nft commands are written, working on JSON and
 * text alone, without running nft. One sample listing of a whole table is the base; small Edit
 * functions change a fresh copy of it, so that a test case reads as a list of changes. The result
 * goes to read_rules_state, which says whether the switch holds and covers IPv6, and to
 * tables_of_ours, which names the tables to delete. The last tests compare the texts from
 * enable_commands, disable_commands and family_name literally.
 */
#include "ruleset.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::firewall {

// Both files must be linked into one test program. The declaration has to be visible here as well,
// or gtest would print the same type in two different ways within that program.
void PrintTo(const RulesState& state, std::ostream* out);  // in report_test.cpp

// Lets gtest show a list of families by name when two of them differ.
void PrintTo(Family family, std::ostream* out) {
    *out << family_name(family);
}

namespace {

using nlohmann::json;

// `nft -j list ruleset` right after the helper's enable (nftables 1.0.6).
constexpr std::string_view inet_table_listing = R"({"nftables": [
{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
{"table": {"family": "inet", "name": "veydra_kill_switch", "handle": 2}},
{"chain": {"family": "inet", "table": "veydra_kill_switch", "name": "output", "handle": 1,
           "type": "filter", "hook": "output", "prio": -300, "policy": "accept"}},
{"chain": {"family": "inet", "table": "veydra_kill_switch", "name": "forward", "handle": 2,
           "type": "filter", "hook": "forward", "prio": -150, "policy": "accept"}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "output", "handle": 3,
          "expr": [{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "lo"}},
                   {"accept": null}]}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "output", "handle": 4,
          "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}},
                              "right": "192.168.100.1"}},
                   {"accept": null}]}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "output", "handle": 5,
          "expr": [{"drop": null}]}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "forward", "handle": 6,
          "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}},
                              "right": "192.168.100.1"}},
                   {"accept": null}]}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "forward", "handle": 7,
          "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}},
                              "right": "192.168.100.1"}},
                   {"accept": null}]}},
{"rule": {"family": "inet", "table": "veydra_kill_switch", "chain": "forward", "handle": 8,
          "expr": [{"drop": null}]}}
]})";

// What iptables (over nftables) adds for an administrator's `iptables -A OUTPUT -j DROP`.
constexpr std::string_view iptables_drop_listing = R"([
{"table": {"family": "ip", "name": "filter", "handle": 3}},
{"chain": {"family": "ip", "table": "filter", "name": "OUTPUT", "handle": 1, "type": "filter",
           "hook": "output", "prio": 0, "policy": "accept"}},
{"rule": {"family": "ip", "table": "filter", "chain": "OUTPUT", "handle": 2,
          "expr": [{"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}}
])";

using Edit = std::function<void(json& items)>;

// The listing of the switch's inet table, changed by `edits` in turn.
json listing(std::initializer_list<Edit> edits = {}) {
    // Parsed anew on each call, so one case's edits cannot leak into another's.
    json ruleset = json::parse(inet_table_listing);
    // Edits see only the array of items, each as the previous edit left it, so their order counts:
    // an index given to a later edit refers to the rules that remain.
    for (const Edit& edit : edits) edit(ruleset["nftables"]);
    return ruleset;
}

// An item is an object with a single key, such as "table" or "rule", that tells its kind; this
// gives the body under that key. The item must not be empty.
json& object_of(json& item) {
    return item.begin().value();
}

// The kind has to be tested first: looking up a missing key in a const json is undefined.
bool is_rule_of(const json& item, std::string_view chain) {
    return item.contains("rule") && item["rule"]["chain"] == chain;
}

// Every object of the switch's table moved to another family or table.
Edit moved_to(std::string_view family, std::string_view table) {
    // The closure copies the string views, not their text, so callers must pass text that outlives
    // it; the cases pass literals. The same holds for the other edits below.
    return [=](json& items) {
        for (json& item : items) {
            json& object = object_of(item);
            // The metainfo item belongs to no family and stays as it is.
            if (!object.contains("family")) continue;
            object["family"] = family;
            // A table carries its own name under "name", while chains and rules refer to it under
            // "table".
            object[item.contains("table") ? "name" : "table"] = table;
        }
    };
}

// The `index`-th rule of `chain` removed, as `nft delete rule` does.
Edit without_rule(std::string_view chain, std::size_t index) {
    // An index beyond the chain's rules changes nothing, which would leave the listing whole.
    return [=](json& items) {
        std::size_t seen = 0;
        for (auto item = items.begin(); item != items.end(); ++item) {
            // The counter moves only on rules of this chain. For "output" and index 2 it passes
            // the loopback rule (0) and the address rule (1) and removes the drop (2).
            if (is_rule_of(*item, chain) && seen++ == index) {
                items.erase(item);
                // Erasing makes the iterators invalid, so the loop must not go on.
                return;
            }
        }
    };
}

// A rule added at the end of `chain`, as `nft add rule` does.
Edit with_rule_after(std::string_view chain, const json& expr) {
    // The family and table are fixed here, so a moved_to meant to include this rule has to come
    // after it.
    return [=](json& items) {
        json rule = {{"rule",
                      {{"family", "inet"},
                       {"table", "veydra_kill_switch"},
                       {"chain", chain},
                       {"handle", 99},
                       {"expr", expr}}}};
        // The chain needs at least one rule left, since one past the end is no valid place to
        // insert.
        auto last = items.end();
        for (auto item = items.begin(); item != items.end(); ++item) {
            if (is_rule_of(*item, chain)) last = item;
        }
        // Inserting in front of the item after the chain's last rule keeps the chain's rules
        // together: for "output" the new one lands between its drop and the first forward rule.
        items.insert(last + 1, rule);
    };
}

// A rule added at the start of `chain`, as `nft insert rule` does.
Edit with_rule_before(std::string_view chain, const json& expr) {
    return [=](json& items) {
        for (auto item = items.begin(); item != items.end(); ++item) {
            if (!is_rule_of(*item, chain)) continue;
            // A copy of the chain's first rule brings the right family, table and chain along;
            // only the expression is replaced.
            json rule = *item;
            rule["rule"]["expr"] = expr;
            items.insert(item, rule);
            return;
        }
    };
}

// The value is json, so that a numeric priority and a textual hook, policy or type go through the
// same edit.
Edit with_chain_field(std::string_view chain, std::string_view field, const json& value) {
    return [=](json& items) {
        for (json& item : items) {
            if (item.contains("chain") && item["chain"]["name"] == chain) {
                item["chain"][std::string(field)] = value;
            }
        }
    };
}

// Removes the chain's rules along with it, as no rule can exist without its chain: for "forward"
// that is four items.
Edit without_chain(std::string_view chain) {
    return [=](json& items) {
        for (auto item = items.begin(); item != items.end();) {
            const bool of_chain = (item->contains("chain") && (*item)["chain"]["name"] == chain) ||
                                  is_rule_of(*item, chain);
            // The loop header has no increment because erase already returns the item after the
            // removed one; stepping again would skip it.
            item = of_chain ? items.erase(item) : item + 1;
        }
    };
}

// The switch's table listed a second time after the first, as `family`.
Edit and_again_as(std::string_view family) {
    // The copy comes from an unedited listing, so edits made before this one do not reach it. That
    // is how a broken inet table can stand beside a whole ip table.
    return [=](json& items) {
        json copy = listing({moved_to(family, "veydra_kill_switch")})["nftables"];
        // Starts at the second item, leaving out the copy's metainfo.
        items.insert(items.end(), copy.begin() + 1, copy.end());
    };
}

Edit and_iptables_rules() {
    return [](json& items) {
        for (const json& item : json::parse(iptables_drop_listing)) items.push_back(item);
    };
}

// Both have the form of a rule's "expr", an array of statements: [{"drop": null}].
const json drop = json::array({{{"drop", nullptr}}});
const json accept = json::array({{{"accept", nullptr}}});

constexpr RulesState in_force_with_ipv6{.in_force = true, .ipv6_covered = true, .ipv6_gap = {}};
constexpr RulesState in_force_without_ipv6{.in_force = true, .ipv6_covered = false, .ipv6_gap = {}};
// IPv6 counts as covered while nothing is in force; false is expected only where the ip table
// alone holds.
constexpr RulesState not_in_force{.in_force = false, .ipv6_covered = true, .ipv6_gap = {}};

// The two results are checked apart because they can disagree: a table with a rule missing is not
// in force, yet it is still one to delete.
struct Case {
    std::string_view name;
    json ruleset;
    RulesState state;
    std::vector<Family> ours;  // the tables a disable deletes
};

TEST(Ruleset, TheSwitchIsInForceOnlyWhenItsTableIsWhole) {
    // Whole means exactly the expected chains and rules in their order: even a second drop or a
    // dropping policy counts as a difference. Lower priorities run earlier, so -300 and -150 come
    // before iptables' filter chains at 0, and moving a chain to 0 or 10 loses that. A table
    // counts as the switch's only under its own name in the inet or ip family; one whole table of
    // the two is enough to be in force.
    const std::array<Case, 22> cases{{
        {"the whole inet table", listing(), in_force_with_ipv6, {Family::inet}},
        {"beside an administrator's iptables rules",
         listing({and_iptables_rules()}),
         in_force_with_ipv6,
         {Family::inet}},
        {"the whole ip table",
         listing({moved_to("ip", "veydra_kill_switch")}),
         in_force_without_ipv6,
         {Family::ip}},
        {"both tables",
         listing({and_again_as("ip")}),
         in_force_with_ipv6,
         {Family::inet, Family::ip}},
        {"a broken inet table beside a whole ip table",
         listing({without_rule("output", 2), and_again_as("ip")}),
         in_force_without_ipv6,
         {Family::inet, Family::ip}},
        {"the output drop rule missing",
         listing({without_rule("output", 2)}),
         not_in_force,
         {Family::inet}},
        {"the forward drop rule missing",
         listing({without_rule("forward", 2)}),
         not_in_force,
         {Family::inet}},
        {"an accept rule missing",
         listing({without_rule("output", 0)}),
         not_in_force,
         {Family::inet}},
        {"an accept rule after the drop",
         listing({with_rule_after("output", accept)}),
         not_in_force,
         {Family::inet}},
        {"an accept rule before the others",
         listing({with_rule_before("output", accept)}),
         not_in_force,
         {Family::inet}},
        {"a second drop rule",
         listing({with_rule_after("forward", drop)}),
         not_in_force,
         {Family::inet}},
        {"the drop rule replaced by an accept",
         listing({without_rule("output", 2), with_rule_after("output", accept)}),
         not_in_force,
         {Family::inet}},
        {"the output chain hooked later than iptables",
         listing({with_chain_field("output", "prio", 0)}),
         not_in_force,
         {Family::inet}},
        {"the forward chain hooked later than iptables",
         listing({with_chain_field("forward", "prio", 10)}),
         not_in_force,
         {Family::inet}},
        {"the output chain hooked on input",
         listing({with_chain_field("output", "hook", "input")}),
         not_in_force,
         {Family::inet}},
        {"a chain dropping by policy",
         listing({with_chain_field("output", "policy", "drop")}),
         not_in_force,
         {Family::inet}},
        {"a chain of another type",
         listing({with_chain_field("output", "type", "route")}),
         not_in_force,
         {Family::inet}},
        {"the forward chain missing",
         listing({without_chain("forward")}),
         not_in_force,
         {Family::inet}},
        {"the same chains in another table",
         listing({moved_to("inet", "someone_else")}),
         not_in_force,
         {}},
        {"a table of the same name in the bridge family",
         listing({moved_to("bridge", "veydra_kill_switch")}),
         not_in_force,
         {}},
        {"a table of the same name in the ip6 family",
         listing({moved_to("ip6", "veydra_kill_switch")}),
         not_in_force,
         {}},
        {"an empty ruleset",
         json::parse(R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})"),
         not_in_force,
         {}},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_rules_state(c.ruleset), c.state);
        EXPECT_EQ(tables_of_ours(c.ruleset), c.ours);
    }
}

// nftables' output is read, never trusted: no shape of it throws.
TEST(Ruleset, AListingOfAnotherShapeHoldsNoSwitch) {
    // The shapes go wrong at ever deeper levels: the top value, the list, the items, their bodies
    // and finally single fields, such as a priority given as text.
    const std::array<std::string_view, 14> shapes{{
        "null",
        "[]",
        "{}",
        R"("nftables")",
        R"({"nftables": null})",
        R"({"nftables": {}})",
        R"({"nftables": "table inet veydra_kill_switch"})",
        R"({"nftables": [1, "table", null, [], {}]})",
        R"({"nftables": [{"table": "veydra_kill_switch"}, {"chain": null}, {"rule": []}]})",
        R"({"nftables": [{"table": {"family": 1, "name": "veydra_kill_switch"}}]})",
        R"({"nftables": [{"table": {"family": "inet", "name": ["veydra_kill_switch"]}}]})",
        R"({"nftables": [{"table": {"family": "inet"}}, {"chain": {"table": "veydra_kill_switch"}}]})",
        R"({"nftables": [{"chain": {"family": "inet", "table": "veydra_kill_switch",
            "name": "output", "type": "filter", "hook": "output", "prio": "-300",
            "policy": "accept"}}]})",
        R"({"nftables": [{"rule": {"family": "inet", "table": "veydra_kill_switch",
            "chain": "output", "expr": "drop"}}]})",
    }};
    for (const std::string_view shape : shapes) {
        SCOPED_TRACE(shape);
        const json ruleset = json::parse(shape);
        // Catching here turns an exception into a failure of this shape, and the loop still tries
        // the others.
        EXPECT_NO_THROW({
            EXPECT_EQ(read_rules_state(ruleset), not_in_force);
            EXPECT_TRUE(tables_of_ours(ruleset).empty());
        });
    }
    // Rules of an unknown shape among the switch's own.
    json odd_rules = listing({with_rule_after("output", json::object())});
    // Has to be added after the edits: is_rule_of looks for a chain inside each rule's body, and
    // doing so on a string throws.
    odd_rules["nftables"].push_back({{"rule", "drop"}});
    EXPECT_NO_THROW(EXPECT_EQ(read_rules_state(odd_rules), not_in_force));
}

// The transaction puts the table back whole: declared first so that the delete finds one,
// then deleted, then written anew, all at once.
TEST(Ruleset, EnableReplacesTheTableInOneTransaction) {
    // A format string: {0} takes the family name and doubled braces come out single. It is
    // compared character for character, so indenting it would break the test. The priorities and
    // rules are those of the sample listing, and the two have to change together, or an enabled
    // switch would not be recognised as whole.
    constexpr std::string_view expected = R"(table {0} veydra_kill_switch
delete table {0} veydra_kill_switch
table {0} veydra_kill_switch {{
chain output {{
type filter hook output priority -300; policy accept;
oifname "lo" accept
ip daddr 192.168.100.1 accept
drop
}}
chain forward {{
type filter hook forward priority -150; policy accept;
ip daddr 192.168.100.1 accept
ip saddr 192.168.100.1 accept
drop
}}
}}
)";
    // The two families differ in the name alone; the ip address rules match only IPv4 packets in
    // the inet table too.
    for (const Family family : {Family::inet, Family::ip}) {
        SCOPED_TRACE(family_name(family));
        EXPECT_EQ(enable_commands(family), fmt::format(expected, family_name(family)));
    }
}

TEST(Ruleset, DisableDeletesTheTablesGivenAndNothingElse) {
    struct DisableCase {
        std::vector<Family> families;
        std::string_view commands;
    };
    // The commands follow the order of the families given, and no family gives an empty text.
    // Unlike enabling, nothing declares the table first, and nft refuses to delete a table that is
    // not there, so only families whose table exists should be passed.
    const std::array<DisableCase, 4> cases{{
        {{}, ""},
        {{Family::inet}, "delete table inet veydra_kill_switch\n"},
        {{Family::ip}, "delete table ip veydra_kill_switch\n"},
        {{Family::inet, Family::ip},
         "delete table inet veydra_kill_switch\ndelete table ip veydra_kill_switch\n"},
    }};
    for (const DisableCase& c : cases) {
        SCOPED_TRACE(c.commands);
        EXPECT_EQ(disable_commands(c.families), c.commands);
    }
}

// The names serve both ways, as words in the commands and as the "family" values found in
// listings.
TEST(Ruleset, FamiliesAreNamedAsNftablesNamesThem) {
    EXPECT_EQ(family_name(Family::inet), "inet");
    EXPECT_EQ(family_name(Family::ip), "ip");
}

}  // namespace
}  // namespace veydra::firewall
