/*
 * Checks how request paths turn into the page's embedded files, what those files contain, and the
 * content security policy served from the configuration. A table drives resolve_page_path through
 * exact names, the fallback to the document, and refusals; the files it finds are then unpacked
 * and compared with the build's output on disk. The policy is split into a map of directives,
 * which is checked first for valid wording and then for what must stay closed.
 */
#include "shell/page_scheme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace veydra::shell {
namespace {

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plain = "text/plain; charset=utf-8";

// One request path and the answer expected for it. The status is 200 when a file answers and 403
// when the path is refused; a refusal has plain text as its content type.
struct PathCase {
    std::string_view path;
    int status;
    std::string_view file;  // empty when no file answers
    std::string_view content_type;
};

// Escapes matter for the refusal but not for the lookup. "/assets/..%2findex.html" is refused
// because it decodes to a path with a parent segment, while "/assets%2Findex.js" gets the
// document, since its raw text matches no file name. "/%2e%2" ends in an unfinished escape and
// "/.%2g" has a digit that is not hexadecimal, so neither spells "..". A backslash separates
// segments just as a slash does.
constexpr auto path_cases = std::to_array<PathCase>({
    // The four files under their own names.
    {.path = "/index.html", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/assets/index.js",
     .status = 200,
     .file = "/assets/index.js",
     .content_type = "text/javascript"},
    {.path = "/assets/index.css",
     .status = 200,
     .file = "/assets/index.css",
     .content_type = "text/css"},
    {.path = "/assets/icon.png",
     .status = 200,
     .file = "/assets/icon.png",
     .content_type = "image/png"},
    // Anything else is the document.
    {.path = "/", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/settings", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/assets/", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/assets/other.js", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/ASSETS/INDEX.JS", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/assets/index.js/", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/assets%2Findex.js", .status = 200, .file = "/index.html", .content_type = html},
    // Dots that do not climb, and escapes that are not ones.
    {.path = "/...", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/..a/b", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/a../b", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/%2e/x", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/%2e%2", .status = 200, .file = "/index.html", .content_type = html},
    {.path = "/.%2g", .status = 200, .file = "/index.html", .content_type = html},
    // A parent segment anywhere, plain or encoded in any case, is refused.
    {.path = "/..", .status = 403, .file = "", .content_type = plain},
    {.path = "..", .status = 403, .file = "", .content_type = plain},
    {.path = "/../etc/passwd", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets/../index.html", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets/..", .status = 403, .file = "", .content_type = plain},
    {.path = "/%2e%2e/etc/passwd", .status = 403, .file = "", .content_type = plain},
    {.path = "/%2E%2e/x", .status = 403, .file = "", .content_type = plain},
    {.path = "/.%2E/x", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets/..%2findex.html", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets%2f%2E%2E%2Fx", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets\\..\\x", .status = 403, .file = "", .content_type = plain},
    {.path = "/assets/..%5cx", .status = 403, .file = "", .content_type = plain},
});

TEST(PageScheme, ResolvesRequestPaths) {
    for (const auto& c : path_cases) {
        // The quotes make the empty path visible in a failure message.
        SCOPED_TRACE(std::string("path \"") + std::string(c.path) + "\"");
        const auto page = resolve_page_path(c.path);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.content_type, c.content_type);
        if (c.file.empty()) {
            EXPECT_FALSE(page.file);
        } else {
            // Stops the test before the file is dereferenced on the next line.
            ASSERT_TRUE(page.file);
            EXPECT_EQ(page.file->name, c.file);
        }
    }
}

// The empty second argument leaves no file to answer a path that the table above resolves with
// 200. The 500 keeps a broken build apart from a refused path, which is 403.
TEST(PageScheme, AFileMissingFromTheProgramIsAServerError) {
    const auto page = resolve_page_path("/assets/index.js", {});
    EXPECT_EQ(page.status, 500);
    EXPECT_FALSE(page.file);
}

// Returns the built file byte for byte. If it cannot be opened, the expectation records a failure
// and the result is empty, so the caller goes on. An ASSERT would not compile here, because it
// returns no value from the function.
std::string read_built(const std::string& name) {
    // The leading slash has to go: joining a directory with an absolute path discards the
    // directory. "/assets/index.js" becomes "assets/index.js" below VEYDRA_PAGE_DIR. An empty name
    // would make substr throw.
    std::ifstream in(std::filesystem::path(VEYDRA_PAGE_DIR) / name.substr(1), std::ios::binary);
    EXPECT_TRUE(in) << "cannot read the built " << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageScheme, ServesThePageAsBuiltCompressed) {
    for (const auto name :
         {"/index.html", "/assets/index.js", "/assets/index.css", "/assets/icon.png"}) {
        SCOPED_TRACE(name);
        const auto page = resolve_page_path(name);
        ASSERT_TRUE(page.file);
        EXPECT_TRUE(page.file->brotli);
        // The file is stored compressed, so equality with the built file also shows that
        // embedded_content unpacks it without loss.
        const auto content = embedded_content(*page.file);
        ASSERT_TRUE(content) << content.error();
        EXPECT_EQ(*content, read_built(name));
    }

    const auto document = embedded_content(*resolve_page_path("/").file);
    ASSERT_TRUE(document);
    for (const auto id :
         {"app", "waiting-screen", "setup-screen", "dashboard-screen", "settings-screen",
          "confirm-modal", "app-update-toast", "lang-switcher"}) {
        // The closing quote is part of the search, so id="app-update-toast" does not pass for
        // id="app".
        EXPECT_NE(document->find(std::string("id=\"") + id + '"'), std::string::npos) << id;
    }
}

// The policy's directives by name, each with its source list.
std::map<std::string, std::vector<std::string>> directives_of(std::string_view policy) {
    // Splits at semicolons, then at spaces. In "script-src 'self'; img-src 'self'" the second part
    // starts with a space, which yields an empty token that is dropped. A semicolon at the very
    // end leaves a part without tokens and is reported as an empty directive.
    std::map<std::string, std::vector<std::string>> directives;
    for (const auto part : std::views::split(policy, ';')) {
        std::vector<std::string> tokens;
        for (const auto token : std::views::split(std::string_view(part), ' ')) {
            if (!token.empty()) tokens.emplace_back(std::string_view(token));
        }
        EXPECT_FALSE(tokens.empty()) << "an empty directive";
        // EXPECT only records the failure, so this skip is what keeps front() from being called on
        // an empty vector.
        if (tokens.empty()) continue;
        const std::string name = tokens.front();
        EXPECT_FALSE(directives.contains(name)) << name << " given twice: the second is ignored";
        // A repeated directive overwrites the earlier one here, but the test has already failed by
        // then.
        directives[name].assign(tokens.begin() + 1, tokens.end());
    }
    return directives;
}

// The single quotes belong to the keyword: without them a browser would read self as a host name.
// Hosts, schemes, nonces and hashes all count as unknown here, so a policy that starts to use one
// needs this list extended.
bool is_source_expression(std::string_view source) {
    constexpr std::array keywords{"'self'", "'none'", "'unsafe-inline'"};
    return std::ranges::find(keywords, source) != keywords.end();
}

// Every directive a name the policy language has, every source a keyword it knows, 'none'
// alone; and every door the page does not use closed.
TEST(ContentPolicy, IsValidAndClosesWhatThePageDoesNotUse) {
    // Browsers skip a directive whose name they do not know, so a misspelled one would protect
    // nothing without any sign of it. A new directive in the policy has to be added here as well.
    constexpr std::array known{"default-src", "script-src",  "style-src",       "style-src-attr",
                               "img-src",     "connect-src", "frame-src",       "object-src",
                               "base-uri",    "form-action", "frame-ancestors"};
    const auto directives = directives_of(config::content_security_policy);
    for (const auto& [name, sources] : directives) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::ranges::find(known, name), known.end());
        EXPECT_FALSE(sources.empty());
        for (const auto& source : sources) EXPECT_TRUE(is_source_expression(source)) << source;
        if (std::ranges::find(sources, "'none'") != sources.end()) {
            EXPECT_EQ(sources.size(), 1u);
        }
    }
    for (const auto closed : {"default-src", "connect-src", "frame-src", "object-src", "base-uri",
                              "form-action", "frame-ancestors"}) {
        // Reports a missing directive by name; at() on the next line would throw instead.
        ASSERT_TRUE(directives.contains(closed)) << closed;
        EXPECT_EQ(directives.at(closed), std::vector<std::string>{"'none'"}) << closed;
    }
    // Compared exactly, because the loop above would also let 'unsafe-inline' through for scripts.
    EXPECT_EQ(directives.at("script-src"), std::vector<std::string>{"'self'"});
}

}  // namespace
}  // namespace veydra::shell
