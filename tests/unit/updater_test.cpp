/*
 * Tests the updater from its text helpers up to a whole update over HTTPS. The helpers are checked
 * with tables; the rest goes through a bridge registry, as calls by operation name against a
 * loopback server with a certificate authority made for the test. A check reads the release
 * description and returns a handle, `rid`, which the download and install operations take to
 * verify the package and replace a temporary program file. Answers, requests and progress messages
 * are shared between the test and background threads, so mutexes guard them. Settings must be
 * complete before the updater is registered, because it receives a copy.
 */
#include "updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <compare>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/events.hpp"
#include "bridge/registry.hpp"
#include "config.hpp"
#include "json_text.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test::encode_base64;
using test::read_file;
using test::write_file;

// --- Pure parts ---

TEST(UpdaterVersions, FollowSemanticVersioningPrecedence) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering order;
    };
    constexpr auto less = std::strong_ordering::less;
    constexpr auto equal = std::strong_ordering::equal;
    // Rows run from lower to higher, or equal; the loop checks the swapped pair too.
    // `1.0.0-beta.2` against `1.0.0-beta.11` fails if numeric identifiers are compared as texts,
    // and the two build rows fail if anything after `+` takes part in the order.
    constexpr std::array cases{
        Case{"1.0.0", "1.0.0", equal},
        Case{"1.0.0", "2.0.0", less},
        Case{"2.0.0", "2.1.0", less},
        Case{"2.1.0", "2.1.1", less},
        Case{"9.0.0", "10.0.0", less},  // numbers, not texts
        Case{"1.9.9", "1.10.0", less},
        // The chain of the Semantic Versioning document.
        Case{"1.0.0-alpha", "1.0.0-alpha.1", less},
        Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", less},
        Case{"1.0.0-alpha.beta", "1.0.0-beta", less},
        Case{"1.0.0-beta", "1.0.0-beta.2", less},
        Case{"1.0.0-beta.2", "1.0.0-beta.11", less},
        Case{"1.0.0-beta.11", "1.0.0-rc.1", less},
        Case{"1.0.0-rc.1", "1.0.0", less},
        Case{"0.9.9", "1.0.0-alpha", less},
        Case{"1.0.0-Beta", "1.0.0-alpha", less},  // ASCII order: upper case first
        Case{"1.0.0-a.b", "1.0.0-a-b", less},     // "a" < "a-b", before the count
        Case{"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", less},
        Case{"1.0.0-1", "1.0.0-a", less},  // numeric below alphanumeric
        Case{"1.0.0+build.1", "1.0.0+build.2", equal},
        Case{"1.0.0-rc.1+x", "1.0.0-rc.1", equal},
        Case{"18446744073709551614.0.0", "18446744073709551615.0.0", less},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        const auto forward = compare_versions(c.a, c.b);
        const auto backward = compare_versions(c.b, c.a);
        // An expected without a value must not be dereferenced, so a refused row ends the test
        // here and prints the parser's own words.
        ASSERT_TRUE(forward.has_value()) << forward.error();
        ASSERT_TRUE(backward.has_value()) << backward.error();
        EXPECT_EQ(*forward, c.order);
        // 0 <=> less is greater, so the swapped call has to give the opposite of the row's order,
        // while equal stays equal.
        EXPECT_EQ(*backward, 0 <=> c.order);
    }
}

TEST(UpdaterVersions, RefuseWhatIsNotASemanticVersion) {
    // Near misses, mostly one fault a row: too few or too many numbers, a leading zero, an empty
    // identifier, a character outside the allowed set, a blank at either end. The last number is
    // 2^64, one more than the highest number accepted above.
    constexpr std::array invalid{
        "",
        "1",
        "1.0",
        "1.0.0.0",
        "v1.0.0",
        "01.0.0",
        "1.00.0",
        "1.0.0-",
        "1.0.0-01",
        "1.0.0-a..b",
        "1.0.0-a_b",
        "1.0.0+",
        "1.0.0+a..b",
        " 1.0.0",
        "1.0.0 ",
        "1.-1.0",
        "1.0.x",
        "18446744073709551616.0.0",  // past 64 bits
    };
    for (const std::string_view text : invalid) {
        SCOPED_TRACE(text);
        // Placed left and right of a valid version, so a comparison cannot pass over a bad second
        // operand.
        const auto left = compare_versions(text, "1.0.0");
        const auto right = compare_versions("1.0.0", text);
        ASSERT_FALSE(left.has_value());
        ASSERT_FALSE(right.has_value());
        // The error quotes the refused text, so a user can see which version was meant. The reason
        // after this prefix is left open.
        EXPECT_TRUE(
            left.error().starts_with("`" + std::string(text) + "` is not a semantic version"))
            << left.error();
    }
    EXPECT_TRUE(parse_version("1.0.0-0.3.7+001.exp-sha.5").has_value());  // zeros fine in build
}

TEST(UpdaterPubDate, ReadsRfc3339AndWritesDateTimeAndOffset) {
    struct Case {
        std::string_view text;
        std::string_view shown;  // empty: refused
    };
    // The local time and its offset are kept, not converted to UTC: 10:30 at +02:00 stays 10:30.
    // Fractions are shortened to nine digits, and `.000` still shows one zero. 2024 is a leap year
    // and 2026 is not, so 29 February passes in one row and fails in another.
    constexpr std::array cases{
        Case{"2026-12-01T10:30:00Z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2026-12-01t10:30:00z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2026-12-01T10:30:00.5Z", "2026-12-01 10:30:00.5 +00:00:00"},
        Case{"2026-12-01T10:30:00.123456789+02:00", "2026-12-01 10:30:00.123456789 +02:00:00"},
        Case{"2026-12-01T10:30:00.1234567891234-05:30", "2026-12-01 10:30:00.123456789 -05:30:00"},
        Case{"2026-12-01T10:30:00.000Z", "2026-12-01 10:30:00.0 +00:00:00"},
        Case{"2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00.0 +00:00:00"},
        Case{"2016-12-31T23:59:60Z", "2016-12-31 23:59:60.0 +00:00:00"},  // leap second
        Case{"2026-02-29T00:00:00Z", ""},
        Case{"2026-13-01T00:00:00Z", ""},
        Case{"2026-12-01T24:00:00Z", ""},
        Case{"2026-12-01T10:60:00Z", ""},
        Case{"2026-12-01T10:30:00", ""},  // no offset
        Case{"2026-12-01 10:30:00Z", ""},
        Case{"2026-12-01T10:30Z", ""},
        Case{"2026-12-01T10:30:00.Z", ""},
        Case{"2026-12-01T10:30:00+0200", ""},
        Case{"2026-12-01T10:30:00+24:00", ""},
        Case{"2026-12-01T10:30:00Z ", ""},
        Case{"2026-12-01", ""},
        Case{"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = parse_rfc3339(c.text);
        // One assertion covers both outcomes: a row with a shown text must parse, and a row
        // without one must be refused.
        ASSERT_EQ(time.has_value(), !c.shown.empty());
        if (time) {
            EXPECT_EQ(date_text(*time), c.shown);
        } else {
            EXPECT_TRUE(
                time.error().starts_with("`" + std::string(c.text) + "` is not an RFC 3339"))
                << time.error();
        }
    }
}

TEST(UpdaterTarget, BuildsThePlatformKeyFromTheSystemNames) {
    struct Case {
        std::string_view os;
        std::string_view machine;
        std::string_view platform;
        std::string_view arch;
    };
    // The system name is put in lower case for the key, while the machine name is taken as it is,
    // even one like `armv7l`.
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
    // The architecture is left open, since it depends on the machine that runs the test.
    EXPECT_TRUE(current_target().platform.starts_with("linux-"));
}

TEST(UpdaterUrl, ReplacesPlaceholdersPlainAndPercentEncoded) {
    struct Case {
        std::string_view url;
        std::string_view expanded;
    };
    // The encoded row mixes `%7B` and `%7b`, as hex digits may have either case. A name that is
    // not a placeholder and single braces stay in the address unchanged, and a placeholder used
    // twice is replaced twice.
    constexpr std::array cases{
        Case{"https://u.example/api/update.json", "https://u.example/api/update.json"},
        Case{"https://u.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
             "https://u.example/linux-x86_64/x86_64/1.0.0?kind=appimage"},
        Case{"https://u.example/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d",
             "https://u.example/linux-x86_64/1.0.0"},
        Case{"https://u.example/{{arch}}-{{arch}}", "https://u.example/x86_64-x86_64"},
        Case{"https://u.example/{{other}}/{target}", "https://u.example/{{other}}/{target}"},
    };
    // `bundle_type` is the updater's own constant, not a value made up for the test; the second
    // row pins it to `appimage`.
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
    // Rows name just the fields they need. An omitted `url`, `notes` or `date` in a row that is
    // read is still compared, as empty, so the row with nulls also claims that no notes and no
    // date came out.
    struct Case {
        std::string_view name;
        std::string_view body;
        std::string_view error{};  // empty: read; a text ending in ": " is a prefix
        std::string_view url{};
        std::string_view notes{};
        std::string_view date{};
    };
    // Once `platforms` is there, the top-level package is no fallback: the row with
    // `darwin-aarch64` fails although a top-level `url` is given. The NUL row needs its `sv`
    // suffix, as a length taken from a plain literal would end at the NUL, drop the `]` and leave
    // valid JSON.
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
        const auto release = read_release(c.body, "linux-x86_64");
        if (!c.error.empty()) {
            ASSERT_FALSE(release.has_value());
            // Exact texts are compared where the updater's message is complete. A prefix is used
            // where a detail follows, such as the parser's description of the broken JSON.
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(release.error().starts_with(c.error)) << release.error();
            } else {
                EXPECT_EQ(release.error(), c.error);
            }
            continue;
        }
        ASSERT_TRUE(release.has_value()) << release.error();
        // The rows that succeed share the version `1.2.0` and the signature `s`, so these two are
        // written here and not in the table.
        EXPECT_EQ(release->version, "1.2.0");
        EXPECT_EQ(release->url, c.url);
        // Missing notes and empty notes look the same after value_or; the same holds for the date
        // in the next line.
        EXPECT_EQ(release->notes.value_or(""), c.notes);
        EXPECT_EQ(release->pub_date ? date_text(*release->pub_date) : "", c.date);
        EXPECT_EQ(release->signature, "s");
    }
}

TEST(UpdaterUpdateInfo, WritesItsFieldsInOrderWithNullsForNone) {
    // Compared as text, so the order of the keys and the written nulls count. The order is not
    // alphabetical, which is what a plain nlohmann::json object would give.
    EXPECT_EQ(compact_json(to_json(UpdateInfo{})),
              R"({"available":false,"version":null,"date":null,"body":null})");
    EXPECT_EQ(
        compact_json(to_json({.available = true,
                              .version = "1.1.0",
                              .date = "2026-12-01 10:30:00.0 +00:00:00",
                              .body = "Notes"})),
        R"({"available":true,"version":"1.1.0","date":"2026-12-01 10:30:00.0 +00:00:00","body":"Notes"})");
}

// --- Peers: minisign, an HTTPS server with a test certificate authority ---

// The real minisign tool, with its keys in a directory of the test's own.
// Two key pairs, and the forms the release description and the settings carry.
class ReleaseSigner {
  public:
    // The settings of the bridge tests carry the public key of `trusted`. `other` exists to make
    // signatures that are well formed but come from the wrong key.
    ReleaseSigner() {
        tool_.generate("trusted");
        tool_.generate("other");
    }

    // The setting's form of a public key: base64 of the whole key file.
    std::string public_key_setting(std::string_view name) const {
        return encode_base64(tool_.public_key(name));
    }

    // The release description's form of a signature: base64 of the signature file.
    std::string signature_of(std::string_view name, std::string_view data) {
        return encode_base64(tool_.sign(name, data, false, "Veydra update"));
    }

  private:
    test::MinisignTool tool_;
};

// Deleter for OpenSSL objects. The free function is part of the type, so a pointer is built from
// the raw object alone and cannot be paired with the wrong function by a caller.
template <class T, void (*free)(T*)>
struct Freer {
    void operator()(T* p) const { free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;

// Makes one extension from OpenSSL's configuration syntax and appends it to `cert`. The
// certificate takes a copy, so the extension made here has to be freed here. `issuer` may be
// `cert` itself, for a self-signed one.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // The context starts out uninitialised. This clears its configuration database; the values
    // used here are complete in themselves and refer to no section of a configuration file.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// With a null `issuer` the result is a certificate authority signed by itself, and `issuer_key`
// must then be the key that belongs to `key`. Otherwise it is a server certificate signed by the
// issuer. Keys and issuer stay with the caller.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial) {
    CertPtr cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from a minute ago for an hour from now, in seconds relative to the current time. The
    // start in the past keeps the certificate from being not yet valid at its first use.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // The subject has to be set before this: a self-signed certificate takes its own subject name
    // as the issuer's.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        // The client connects to an address, not a host name, so the match needs an IP entry. The
        // common name alone would not do for verification by address.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the names, dates and extensions set above; a
    // later change would make it invalid.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

// Writes whichever of the two is given and skips a null one. The key goes out without a cipher, so
// the server can load it without asking for a passphrase.
void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
    BIO* out = BIO_new_file(path.c_str(), "w");
    if (cert) PEM_write_bio_X509(out, cert);
    if (key) PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
}

// A certificate authority made for the test, and a server certificate for 127.0.0.1 that it
// issued. Only the client made with `ca_file` trusts it.
struct TestAuthority {
    // First, because the three paths below are initialised from it, and members are initialised in
    // the order of their declaration.
    test::TempDir dir;
    fs::path ca_file = dir.path() / "ca.pem";
    fs::path cert_file = dir.path() / "server.pem";
    fs::path key_file = dir.path() / "server-key.pem";

    // Keys and certificates live as long as this constructor runs; what stays are the PEM files.
    // The authority's private key is not written, so just its certificate reaches the client.
    TestAuthority() {
        const KeyPtr ca_key(EVP_EC_gen("P-256"));
        const KeyPtr server_key(EVP_EC_gen("P-256"));
        const CertPtr ca =
            make_certificate(ca_key.get(), "Veydra test authority", nullptr, ca_key.get(), 1);
        // Issued under the authority's name, like the authority's own certificate, so it needs
        // another serial number: 2 after 1.
        const CertPtr server =
            make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
        write_pem(ca_file, ca.get(), nullptr);
        write_pem(cert_file, server.get(), nullptr);
        write_pem(key_file, nullptr, server_key.get());
    }
};

// What the update server answers on one path.
struct Answer {
    // The defaults fit a release description that is served normally. Package answers set their
    // own content type, and failing ones their status.
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
};

// An HTTPS update server on loopback: the release description at /api/update.json, packages
// at any other path, each answer settable while it runs.
class UpdateServer {
  public:
    // One handler serves GET on any path and looks the answer up at the time of the request, so a
    // test can change answers between calls. It is set before the server starts, so the first
    // request already finds it.
    UpdateServer()
        : server_(std::make_unique<httplib::SSLServer>(authority_.cert_file.c_str(),
                                                       authority_.key_file.c_str())) {
        server_.http().Get(
            ".*", [this](const httplib::Request& request, httplib::Response& response) {
                // The handler runs on a thread of the server, while the test sets answers and
                // reads requests from its own.
                const std::scoped_lock lock(mutex_);
                // Recorded before the lookup, so a request for an unknown path, answered with 404,
                // is seen by the test too.
                requests_.push_back(request);
                const auto found = answers_.find(request.path);
                const Answer answer =
                    found == answers_.end() ? Answer{404, "", "text/plain"} : found->second;
                response.status = answer.status;
                // With an empty body no content type is set either, which suits a 204 answer.
                if (!answer.body.empty()) response.set_content(answer.body, answer.content_type);
            });
        server_.start();
    }

    // `path` is matched whole and without a query, since httplib splits the query off. A second
    // call for the same path replaces the first answer.
    void answer(const std::string& path, Answer answer) {
        const std::scoped_lock lock(mutex_);
        answers_[path] = std::move(answer);
    }

    // Returns a copy made under the lock, so the caller can go through it while further requests
    // are recorded.
    std::vector<httplib::Request> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }

    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
    }

    // A client that trusts the test authority.
    http::Client client() const {
        auto client = http::Client::create({.ca_bundle = authority_.ca_file.string()});
        EXPECT_TRUE(client.has_value());
        return *client;
    }

  private:
    // Must come before `server_`, whose TLS server loads the certificate and key files while the
    // members are being initialised.
    TestAuthority authority_;
    test::LoopbackServer server_;
    // Guards `answers_` and `requests_`. It is mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<httplib::Request> requests_;
};

// A release with one package, for `linux-x86_64`, the platform in the fixture's settings. Notes
// and date are fixed, so tests can compare whole replies. `signature` is passed on as it is, so it
// need not be a real one.
std::string description(std::string_view version, std::string_view url,
                        std::string_view signature) {
    return compact_json(
        json{{"version", version},
             {"notes", "Faster start"},
             {"pub_date", "2026-12-01T10:30:00Z"},
             {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}});
}

// The bridge as the page reaches it, with the updater's command and operations registered
// and background work on a task pool; progress events recorded as the page would get them.
class UpdaterBridge : public testing::Test {
  protected:
    // The endpoint contains the server's port, so it is built here, after the server member has
    // started.
    UpdaterBridge() {
        settings_.endpoint = server_.url("/api/update.json");
        settings_.public_key = tool_.public_key_setting("trusted");
    }

    // Kept out of the constructor so that a test can first change `settings_`, for example the
    // endpoint or the size limit, or pass another client.
    void register_updater_with(Settings settings, http::Client client) {
        // The restart hook records the program's path and restarts nothing. It fulfils a promise,
        // which takes one value, so a test may lead to one restart at most.
        register_updater(
            registry_, events_,
            {.settings = std::move(settings),
             .http = std::move(client),
             .spawn = [this](std::function<void()> task) { tasks_.spawn(std::move(task)); },
             .restart = [this](const fs::path& program) { restarted_.set_value(program); }});
    }

    // Makes the asynchronous dispatch a blocking call: the reply callback fulfils a promise and
    // the test waits for its future. After 20 seconds it records a failure and returns an error
    // reply, so an operation that stays silent does not hang the run.
    bridge::Reply call(std::string_view name, const json& args = json::object()) {
        std::promise<bridge::Reply> reply;
        auto future = reply.get_future();
        registry_.dispatch(name, args,
                           [&reply](bridge::Reply r) { reply.set_value(std::move(r)); });
        if (future.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not answer";
            return std::unexpected("no answer");
        }
        return future.get();
    }

    // Serves a release of `package` signed by `signer`; returns the check's `rid`.
    std::uint64_t offer(std::string_view package, std::string_view signer,
                        std::string_view served_package) {
        // `package` is what gets signed and `served_package` what a download delivers; passing two
        // different texts gives a signature that does not fit. Version 1.1.0 is above the running
        // 1.0.0, so the check finds an update.
        server_.answer("/api/update.json",
                       {.body = description("1.1.0", server_.url("/veydra.AppImage"),
                                            tool_.signature_of(signer, package))});
        server_.answer("/veydra.AppImage", {.body = std::string(served_package),
                                            .content_type = "application/octet-stream"});
        // This reads the description and not yet the package, so a test may still change the
        // package's answer afterwards.
        const auto update = call("updater.check");
        EXPECT_TRUE(update.has_value()) << update.error();
        // 0 marks a check that failed, which the line above has already reported. Real handles
        // start at 1.
        return update ? (*update)["rid"].get<std::uint64_t>() : 0;
    }

    // The page's view of the progress channel: each message's `event`, in order.
    std::vector<std::string> progress_events() const {
        const std::scoped_lock lock(mutex_);
        std::vector<std::string> names;
        for (const auto& message : delivered_) names.push_back(json::parse(message)["event"]);
        return names;
    }

    // Adds up the chunk lengths of the `Progress` messages. After a complete download the sum has
    // to equal the package size, however the chunks were cut.
    std::uint64_t progress_bytes() const {
        const std::scoped_lock lock(mutex_);
        std::uint64_t total = 0;
        for (const auto& message : delivered_) {
            const auto parsed = json::parse(message);
            if (parsed["event"] == "Progress")
                total += parsed["data"]["chunkLength"].get<std::uint64_t>();
        }
        return total;
    }

    // A program file in a directory of its own, found through APPIMAGE as the running one.
    struct Program {
        // The order matters: the path needs the directory, and the variable needs the path. No
        // file is written here, so a test creates the program itself, with the content and mode it
        // wants.
        test::TempDir dir;
        fs::path file = dir.path() / "Veydra.AppImage";
        test::ScopedEnv appimage{"APPIMAGE", file.string()};
    };

    // Checks content, mode and the absence of leftover files in one go. It also serves after a
    // successful install, where the caller passes the new content together with the old mode.
    static void expect_unchanged(const Program& program, std::string_view content, mode_t mode) {
        EXPECT_EQ(read_file(program.file), content);
        struct stat status {};
        ASSERT_EQ(::stat(program.file.c_str(), &status), 0);
        // st_mode also holds the file type. The mask keeps the permission bits, including
        // set-user-ID, set-group-ID and sticky.
        EXPECT_EQ(status.st_mode & 07777, mode);
        // Nothing left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(program.dir.path()), {}), 1);
    }

    // Looks without waiting, and leaves the value in the future, so it can be asked repeatedly.
    bool restarted() const { return restart_seen_.wait_for(0s) == std::future_status::ready; }

    ReleaseSigner tool_;
    UpdateServer server_;
    // The target is fixed and not taken from the machine, so the served `linux-x86_64` entry fits
    // wherever the tests run.
    Settings settings_{.current_version = "1.0.0", .target = target_for("Linux", "x86_64")};
    // Guards `delivered_`, which the event callback fills during background work while the test
    // reads it.
    mutable std::mutex mutex_;
    std::vector<std::string> delivered_;
    // Keeps the payload alone, in the order of delivery; the callback's other two arguments are
    // dropped, so a test should use one channel.
    bridge::EventHub events_{[this](std::string_view, std::uint64_t, const std::string& payload) {
        const std::scoped_lock lock(mutex_);
        delivered_.push_back(payload);
    }};
    std::promise<fs::path> restarted_;
    // A promise gives out its future once, so the fixture keeps it here and both restarted() and
    // the tests use this one.
    std::future<fs::path> restart_seen_ = restarted_.get_future();
    // The hook reaches `tasks_`, declared further down, through `this`. That works because it runs
    // on a dispatch, when the whole fixture has been built.
    bridge::Registry registry_{
        [this](std::function<void()> task) { tasks_.spawn(std::move(task)); },
        config::permitted_operations};
    runtime::TaskPool tasks_;  // last: its tasks end before the rest goes
};

TEST_F(UpdaterBridge, CheckForUpdatesAnswersWhatTheServerSays) {
    struct Case {
        std::string_view name;
        int status;
        std::string_view body;
        std::string_view reply;  // JSON text of a success, or the failure text
        bool fails = false;      // a failure text ending in ": " is a prefix
    };
    constexpr std::string_view none =
        R"({"available":false,"version":null,"date":null,"body":null})";
    // No update covers four answers: status 204, the same version, a lower one, and `1.0.0-rc.1`,
    // which ranks below the running 1.0.0. The package addresses are made up, since a check just
    // reads the description. The date keeps its offset: 12:30 at +02:00 is not turned into 10:30.
    constexpr std::array cases{
        Case{"no update", 204, "", none},
        Case{"the running version", 200,
             R"({"version":"1.0.0","url":"https://p/a","signature":"s"})", none},
        Case{"an older version", 200, R"({"version":"0.9.0","url":"https://p/a","signature":"s"})",
             none},
        Case{"a pre-release of the running version", 200,
             R"({"version":"1.0.0-rc.1","url":"https://p/a","signature":"s"})", none},
        Case{"newer, without pub_date and notes", 200,
             R"({"version":"1.1.0","url":"https://p/a","signature":"s"})",
             R"({"available":true,"version":"1.1.0","date":null,"body":null})"},
        Case{
            "newer, with everything", 200,
            R"({"version":"1.1.0","notes":"Faster start","pub_date":"2026-12-01T12:30:00.25+02:00",
                 "platforms":{"linux-x86_64":{"url":"https://p/a","signature":"s"}}})",
            R"({"available":true,"version":"1.1.0","date":"2026-12-01 12:30:00.25 +02:00:00","body":"Faster start"})"},
        Case{"server error", 500, "oops",
             "Erreur vérification MAJ : update endpoint did not respond with a successful status "
             "code",
             true},
        Case{
            "no entry for this platform", 200,
            R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://p/a","signature":"s"}}})",
            "Erreur vérification MAJ : the platform `linux-x86_64` was not found in the response "
            "`platforms` object",
            true},
        Case{"not JSON", 200, "<html>Update page</html>",
             "Erreur vérification MAJ : failed to deserialize update response: ", true},
    };
    // Registered once for the whole table; a row changes nothing but the server's answer, so the
    // calls also show that an earlier failure does not affect a later check.
    register_updater_with(settings_, server_.client());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.answer("/api/update.json", {.status = c.status, .body = std::string(c.body)});
        const auto reply = call("check_for_updates");
        // On a mismatch the reply is printed, whether it is a value or an error text.
        ASSERT_EQ(reply.has_value(), !c.fails) << (reply ? compact_json(*reply) : reply.error());
        if (reply) {
            EXPECT_EQ(compact_json(*reply), c.reply);
        } else if (c.reply.ends_with(": ")) {
            EXPECT_TRUE(reply.error().starts_with(c.reply)) << reply.error();
        } else {
            EXPECT_EQ(reply.error(), c.reply);
        }
    }
}

TEST_F(UpdaterBridge, CheckAsksForJsonWithThePlaceholdersFilledIn) {
    // Set before registering, because the updater gets a copy of the settings. One placeholder is
    // percent-encoded, and each has a query parameter of its own so that it can be read back
    // separately.
    settings_.endpoint = server_.url(
        "/api/update.json?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&k={{bundle_type}}");
    register_updater_with(settings_, server_.client());
    // With 204 there is no body to read, so the command succeeds and the test can look at the
    // request alone.
    server_.answer("/api/update.json", {.status = 204});

    ASSERT_TRUE(call("check_for_updates").has_value());

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
    EXPECT_EQ(requests[0].get_param_value("v"), "1.0.0");
    EXPECT_EQ(requests[0].get_param_value("t"), "linux-x86_64");
    EXPECT_EQ(requests[0].get_param_value("a"), "x86_64");
    EXPECT_EQ(requests[0].get_param_value("k"), "appimage");
}

TEST_F(UpdaterBridge, OnlyAVerifiedHttpsServerIsAsked) {
    struct Case {
        std::string_view name;
        std::string endpoint;
        bool trusted_client;
        std::string_view command_error;  // a prefix
        std::string_view page_error;     // a prefix; empty: the command's without its prefix
    };
    // Not constexpr, since the last endpoint contains the port, which is known at run time only.
    const std::array cases{
        Case{"plain HTTP endpoint", "http://127.0.0.1:1/api/update.json", true,
             "Erreur initialisation updater : the update endpoint "
             "http://127.0.0.1:1/api/update.json "
             "does not use HTTPS",
             "the update endpoint http://"},
        Case{"no endpoint", "", true,
             "Erreur initialisation updater : no update endpoint is configured",
             "no update endpoint is configured"},
        Case{"certificate from an authority the client does not trust",
             server_.url("/api/update.json"), false, "Erreur vérification MAJ : ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A registry for each row, because endpoint and client are fixed on registration. Tasks
        // run at once on the calling thread here, so both replies are in their local variables
        // when dispatch returns.
        bridge::Registry registry{[](std::function<void()> task) { task(); },
                                  config::permitted_operations};
        Settings settings = settings_;
        settings.endpoint = c.endpoint;
        register_updater(registry, events_,
                         {.settings = settings,
                          .http = c.trusted_client ? server_.client() : *http::Client::create(),
                          .spawn = [](std::function<void()> task) { task(); },
                          .restart = [](const fs::path&) {}});
        bridge::Reply command;
        bridge::Reply page;
        registry.dispatch("check_for_updates", json::object(),
                          [&](bridge::Reply reply) { command = std::move(reply); });
        registry.dispatch("updater.check", json::object(),
                          [&](bridge::Reply reply) { page = std::move(reply); });
        ASSERT_FALSE(command.has_value());
        ASSERT_FALSE(page.has_value());
        EXPECT_TRUE(command.error().starts_with(c.command_error)) << command.error();
        // An empty `page_error` matches any text, so for the certificate row the next line is the
        // real check: the command puts a French prefix before the failure, and the page's
        // operation does not.
        EXPECT_TRUE(page.error().starts_with(c.page_error)) << page.error();
        EXPECT_FALSE(page.error().starts_with("Erreur")) << page.error();
    }
    EXPECT_TRUE(server_.requests().empty());  // the TLS handshake failed before any request
}

TEST_F(UpdaterBridge, PageCheckOffersTheUpdateUnderAHandle) {
    register_updater_with(settings_, server_.client());
    server_.answer("/api/update.json", {.status = 204});
    // For the page, no update is a successful null and not an error, unlike the command, which
    // answers with an object full of nulls.
    const auto none = call("updater.check");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->is_null());

    // The signature `s` is not a real one. The check still offers the update, as the signature
    // matters when the package is downloaded.
    server_.answer("/api/update.json",
                   {.body = description("1.1.0", server_.url("/veydra.AppImage"), "s")});
    const auto first = call("updater.check");
    // A second check of the same release holds a second resource, so the first handle is not
    // reused: rid 1, then rid 2.
    const auto second = call("updater.check");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(
        compact_json(*first),
        R"({"version":"1.1.0","date":"2026-12-01 10:30:00.0 +00:00:00","body":"Faster start","current_version":"1.0.0","rid":1})");
    EXPECT_EQ((*second)["rid"], 2);

    // Closing gives up the handle for good. A second close and a download under it then fail with
    // the same text, which shows that both look the handle up in the same way.
    EXPECT_TRUE(call("resources.close", {{"rid", 1}}).has_value());
    const auto again = call("resources.close", {{"rid", 1}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "no resource is held under rid 1");
    const auto gone = call("updater.download_and_install", {{"rid", 1}, {"channel", "progress"}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "no resource is held under rid 1");
}

TEST_F(UpdaterBridge, InstallsAVerifiedPackageOverTheProgramAndRestartsIt) {
    const Program program;
    write_file(program.file, "#!/bin/sh\necho 1.0.0\n");
    // An uncommon mode, so that a kept mode can be told from a default such as 0755.
    fs::permissions(program.file, static_cast<fs::perms>(0754));
    // Large enough to arrive in several chunks.
    std::string package = "#!/bin/sh\necho 1.1.0\n#";
    package.append(300'000, 'x');
    register_updater_with(settings_, server_.client());
    // Before the download begins, so that `Started` already has a listener.
    ASSERT_TRUE(events_.listen("update-progress").has_value());

    const auto rid = offer(package, "trusted", package);
    const auto installed =
        call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});

    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(installed->is_null());
    expect_unchanged(program, package, 0754);  // the new content, the old mode
    // Waits, as the restart may come after the reply has been delivered.
    ASSERT_EQ(restart_seen_.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(restart_seen_.get(), program.file);

    const auto events = progress_events();
    // `Started`, at least one `Progress` and `Finished`. The number of chunks depends on the
    // transfer, so there is no upper bound. Stopping here also protects front() and back() from an
    // empty list.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events.back(), "Finished");
    // Written as i + 1 < size because the size is unsigned, so size - 1 would wrap round for an
    // empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "Progress");
    EXPECT_EQ(progress_bytes(), package.size());
    // Taken after progress_events() and progress_bytes(), which lock the same mutex; std::mutex is
    // not recursive, so holding it earlier would block this thread.
    const std::scoped_lock lock(mutex_);
    // Doubled braces stand for single ones in fmt. The package has 22 bytes of script and 300,000
    // of filler, so the text ends in `"contentLength":300022}}`.
    EXPECT_EQ(
        delivered_.front(),
        fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package.size()));
    EXPECT_EQ(delivered_.back(), R"({"event":"Finished"})");
}

TEST_F(UpdaterBridge, RefusesAPackageThatDoesNotVerifyAndLeavesTheProgramAsItWas) {
    struct Case {
        std::string_view name;
        std::string_view signer;
        bool flip_byte;  // in the served package
        int package_status;
        std::string_view error;  // a part of the failure text
    };
    constexpr std::array cases{
        Case{"signed with another key", "other", false, 200, "signed with key"},
        Case{"a byte changed after signing", "trusted", true, 200, "does not match"},
        Case{"package not found", "trusted", false, 404, "the server answered 404 Not Found"},
    };
    const Program program;
    const std::string original = "#!/bin/sh\necho 1.0.0\n";
    write_file(program.file, original);
    fs::permissions(program.file, static_cast<fs::perms>(0750));
    register_updater_with(settings_, server_.client());
    const std::string package = "#!/bin/sh\necho 1.1.0\n";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string served = package;
        // Byte 12 is the `h` of `echo`, after the ten bytes of the first line. 0x68 ^ 0x20 is
        // 0x48, so `ecHo` is served: same length, other content, and a signature that no longer
        // fits.
        if (c.flip_byte) served[12] = static_cast<char>(served[12] ^ 0x20);
        const auto rid = offer(package, c.signer, served);
        // offer() has served the package with status 200. This sets the row's own status after the
        // check and before the download.
        server_.answer("/veydra.AppImage", {.status = c.package_status,
                                            .body = served,
                                            .content_type = "application/octet-stream"});
        const auto installed =
            call("updater.download_and_install", {{"rid", rid}, {"channel", "update-progress"}});
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        // The rows share one program file, so a row that damaged it or left a file behind would be
        // caught here, before the next one starts.
        expect_unchanged(program, original, 0750);
    }
    // Asked once, after the last row: a restart in any of them would still be recorded.
    EXPECT_FALSE(restarted());
}

TEST_F(UpdaterBridge, DownloadsThenInstallsInTwoSteps) {
    const Program program;
    write_file(program.file, "old");
    fs::permissions(program.file, static_cast<fs::perms>(0700));
    register_updater_with(settings_, server_.client());
    const auto rid = offer("new program", "trusted", "new program");

    // The handle is valid, but there are no verified bytes under it yet, so installing has to fail
    // with a text of its own.
    const auto early = call("updater.install", {{"rid", rid}});
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(),
              "the update under rid " + std::to_string(rid) + " has not been downloaded");

    ASSERT_TRUE(call("updater.download", {{"rid", rid}, {"channel", "p"}}).has_value());
    // A download on its own keeps the package aside; the program changes with the install below.
    expect_unchanged(program, "old", 0700);
    const auto installed = call("updater.install", {{"rid", rid}});
    ASSERT_TRUE(installed.has_value()) << installed.error();
    expect_unchanged(program, "new program", 0700);
    EXPECT_EQ(restart_seen_.wait_for(10s), std::future_status::ready);
}

TEST_F(UpdaterBridge, RefusesAPackageOverTheSizeLimit) {
    const Program program;
    write_file(program.file, "old");
    fs::permissions(program.file, static_cast<fs::perms>(0755));
    // Lowered before registering. The package is one byte over the limit and correctly signed, so
    // the size is the only reason left to refuse it.
    settings_.max_package_size = 1000;
    register_updater_with(settings_, server_.client());
    const std::string package(1001, 'x');
    const auto rid = offer(package, "trusted", package);

    const auto installed = call("updater.download_and_install", {{"rid", rid}, {"channel", "p"}});

    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "cannot download the update package: the response is larger than 1000 bytes");
    expect_unchanged(program, "old", 0755);
}

TEST_F(UpdaterBridge, OperationsCheckTheirArguments) {
    register_updater_with(settings_, server_.client());
    struct Case {
        std::string_view operation;
        json args;
        std::string_view error;
    };
    // A missing, a negative and a textual `rid` get the same answer as they are not handles at
    // all. In the `bad name` row no resource is held under rid 1, yet the error is about the
    // channel: arguments are checked before the handle is looked up.
    const std::array cases{
        Case{"updater.download_and_install",
             {{"channel", "p"}},
             "updater.download_and_install needs the resource's `rid`"},
        Case{"updater.download_and_install",
             {{"rid", -1}, {"channel", "p"}},
             "updater.download_and_install needs the resource's `rid`"},
        Case{"updater.download",
             {{"rid", 1}, {"channel", "bad name"}},
             "updater.download needs a `channel`: the event name for its progress"},
        Case{"updater.install", json::object(), "updater.install needs the resource's `rid`"},
        Case{"resources.close", {{"rid", "1"}}, "resources.close needs the resource's `rid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto reply = call(c.operation, c.args);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.error);
    }
}

TEST(UpdaterInstall, FailsWithoutTouchingAnythingWhenTheProgramIsMissing) {
    const test::TempDir dir;
    // Calls install() directly, without bridge or server. The package text is no signed program,
    // which plays no part here because the target does not exist.
    const auto installed = install(dir.path() / "absent", "package");
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with("cannot install the update over "))
        << installed.error();
    // Neither the program nor a temporary file may be created on failure.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UpdaterSettings, ComeFromTheBuild) {
    const Settings settings = settings_from_config();
    EXPECT_TRUE(settings.endpoint.starts_with("https://"));
    EXPECT_TRUE(settings.endpoint.ends_with("/api/update.json"));
    // Written out and not derived, so a new version in the build has to be entered here as well.
    EXPECT_EQ(settings.current_version, "1.0.0");
    // 512 shifted by 20 bits is 536,870,912 bytes, or 512 MiB.
    EXPECT_EQ(settings.max_package_size, 512u << 20);
    // The values from the build must also pass the updater's own checks, so a setting it refuses
    // shows up here and not at a user's first check.
    EXPECT_TRUE(Updater::create(settings, *http::Client::create()).has_value());
}

}  // namespace
}  // namespace veydra::updater
