/*
 * Checks the minisign reader and verifier from base64 decoding up to a full signature check.
 * Hand-built text probes decode_base64, read_public_key and read_signature with input that breaks
 * one rule at a time, while MinisignTool supplies real keys and signatures for the rest. The
 * verification test signs a package, reads the signature back, and only then tampers with the
 * package or the parsed signature, so a refusal comes from verify and not from the reader. The
 * last test takes the key built into the configuration through the same decoder and reader.
 */
#include "minisign.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "process.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace veydra::minisign {
namespace {

using test::encode_base64;
using test::MinisignTool;
using test::read_file;
using test::write_file;

// Splits at each newline and drops it, so a final newline adds no empty last line. Empty text
// gives no lines at all, and front() must not be called on that result.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::istringstream in(text); std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Since 7 and 256 share no factor, the pattern runs through all 256 byte values before it repeats,
// zero bytes and bytes above 127 included. A signer or verifier that treated the package as text
// would trip over it.
std::string package_bytes() {
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
    return bytes;
}

TEST(MinisignBase64, DecodesPaddedBase64AndRefusesAnythingElse) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view bytes{};
    };
    // The length must be a multiple of four and padding may only fill the last group: "Zg==" holds
    // the 8 bits of "f", while "Z===" carries 6 bits, less than a byte. "+/+/" is the values 62,
    // 63, 62, 63, which regroup into the bytes fb ff bf and so cover the two symbols the URL-safe
    // alphabet replaces.
    constexpr std::array cases{
        Case{.text = "", .valid = true, .bytes = ""},
        Case{.text = "Zg==", .valid = true, .bytes = "f"},
        Case{.text = "Zm8=", .valid = true, .bytes = "fo"},
        Case{.text = "Zm9v", .valid = true, .bytes = "foo"},
        Case{.text = "+/+/", .valid = true, .bytes = "\xfb\xff\xbf"},
        Case{.text = "Zg=", .valid = false},
        Case{.text = "Zg", .valid = false},
        Case{.text = "Z===", .valid = false},
        Case{.text = "=Zm9", .valid = false},
        Case{.text = "Zm9v\n", .valid = false},
        Case{.text = " Zm9v", .valid = false},
        Case{.text = "Zm 9v", .valid = false},
        Case{.text = "Zm-_", .valid = false},  // the URL-safe alphabet is another format
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decode_base64(c.text);
        // Has to be an ASSERT: the decoded value is dereferenced below whenever the case is marked
        // valid.
        ASSERT_EQ(decoded.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*decoded, c.bytes);
        }
    }
}

TEST(MinisignFiles, RefuseMalformedKeyAndSignatureFiles) {
    // The key body is a 2-byte algorithm mark, an 8-byte key id and a 32-byte key: 42 bytes, or 56
    // base64 characters without padding. The signature body below has the same head and 64
    // signature bytes, 74 in all. The filler letters are no real key or signature, so these files
    // test the layout and not the cryptography.
    const std::string key_line = encode_base64("Ed" + std::string(8, 'k') + std::string(32, 'p'));
    const std::string signature_line =
        encode_base64("ED" + std::string(8, 'k') + std::string(64, 's'));
    const std::string global_line = encode_base64(std::string(64, 'g'));
    const std::string signature_file =
        "untrusted comment: u\n" + signature_line + "\ntrusted comment: t\n" + global_line + "\n";

    // The well-formed files must be accepted first, or the refusals below would prove nothing. The
    // second key file shows that CRLF line ends are accepted too.
    EXPECT_TRUE(read_public_key("untrusted comment: k\n" + key_line + "\n").has_value());
    EXPECT_TRUE(read_public_key("untrusted comment: k\r\n" + key_line + "\r\n").has_value());
    EXPECT_TRUE(read_signature(signature_file).has_value());

    // The later bodies fail for different reasons: "Ed" with 39 bytes is 41, one short; "ED" with
    // 40 bytes has the right length but the mark of a prehashed signature, not of a key; and
    // dropping the first character leaves 55, which is no multiple of four.
    const std::array bad_keys{
        key_line,                   // no comment line
        "comment: k\n" + key_line,  // not an untrusted comment
        "untrusted comment: k\n" + key_line + "\nmore\n",
        "untrusted comment: k\n" + encode_base64("Ed" + std::string(39, 'k')),
        "untrusted comment: k\n" + encode_base64("ED" + std::string(40, 'k')),
        "untrusted comment: k\n" + key_line.substr(1),
    };
    for (const auto& file : bad_keys) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(read_public_key(file).has_value());
    }
    // In order: the global signature is missing, the third line is not a trusted comment, the mark
    // "Ex" names no algorithm although its body has the right 74 bytes, and the global signature
    // is 63 bytes instead of 64.
    const std::array bad_signatures{
        "untrusted comment: u\n" + signature_line + "\ntrusted comment: t\n",
        "untrusted comment: u\n" + signature_line + "\ncomment: t\n" + global_line,
        "untrusted comment: u\n" + encode_base64("Ex" + std::string(72, 's')) +
            "\ntrusted comment: t\n" + global_line,
        "untrusted comment: u\n" + signature_line + "\ntrusted comment: t\n" +
            encode_base64(std::string(63, 'g')),
    };
    for (const auto& file : bad_signatures) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(read_signature(file).has_value());
    }
}

TEST(MinisignFiles, ReadTheKeyIdAndTrustedCommentMinisignWrote) {
    MinisignTool tool;
    tool.generate("a");
    const std::string file = tool.public_key("a");
    const auto key = read_public_key(file);
    ASSERT_TRUE(key.has_value()) << key.error();
    // minisign names the key in its comment line the way key_id_text writes it.
    EXPECT_EQ(lines_of(file).front(),
              "untrusted comment: minisign public key " + key_id_text(key->key_id));

    // The third argument of sign selects the legacy form. Without it the signature must read back
    // as prehashed, with it as plain, so both algorithm marks are checked against the tool's own
    // output.
    const auto signature = read_signature(tool.sign("a", "data", false, "version 2 of the data"));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->key_id, key->key_id);
    EXPECT_EQ(signature->algorithm, Algorithm::prehashed);
    EXPECT_EQ(signature->trusted_comment, "version 2 of the data");
    const auto legacy = read_signature(tool.sign("a", "data", true));
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    EXPECT_EQ(legacy->algorithm, Algorithm::plain);
}

// What could go wrong between the publisher's signing and this program's check.
enum class Tamper { none, flip_package_byte, change_trusted_comment, claim_trusted_key_id };

// Each case signs a fresh package, applies at most one change and compares the outcome. The
// expected error is only a part of the message, but enough to tell a wrong key id, a bad package
// signature and a bad trusted comment apart.
TEST(MinisignVerify, AcceptsOnlyWhatTheTrustedKeySignedUnchanged) {
    struct Case {
        std::string_view name;
        std::string_view signer;
        bool legacy;
        Tamper tamper;
        std::string_view error;  // empty: verifies
    };
    constexpr std::array cases{
        Case{"prehashed", "trusted", false, Tamper::none, ""},
        Case{"legacy", "trusted", true, Tamper::none, ""},
        Case{"another key", "other", false, Tamper::none, "signed with key"},
        Case{"another key claiming the trusted key id", "other", false,
             Tamper::claim_trusted_key_id, "does not match"},
        Case{"flipped byte", "trusted", false, Tamper::flip_package_byte, "does not match"},
        Case{"flipped byte, legacy", "trusted", true, Tamper::flip_package_byte, "does not match"},
        Case{"tampered trusted comment", "trusted", false, Tamper::change_trusted_comment,
             "trusted comment"},
    };
    MinisignTool tool;
    tool.generate("trusted");
    tool.generate("other");
    const auto key = read_public_key(tool.public_key("trusted"));
    ASSERT_TRUE(key.has_value()) << key.error();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string package = package_bytes();
        // Not const, because some cases edit the parsed signature. Signing comes before the
        // tampering, so the signature always covers the unchanged package.
        auto signature = read_signature(tool.sign(c.signer, package, c.legacy));
        ASSERT_TRUE(signature.has_value()) << signature.error();
        switch (c.tamper) {
            case Tamper::none:
                break;
            // One bit of one byte changes and the length stays: byte 1234 is 1234 * 7 % 256 = 190
            // and becomes 191.
            case Tamper::flip_package_byte:
                package[1234] = static_cast<char>(package[1234] ^ 0x01);
                break;
            // The package signature still holds here. What fails is the global signature, which
            // covers the package signature together with the trusted comment.
            case Tamper::change_trusted_comment:
                signature->trusted_comment = "release 9.9.9";
                break;
            // With the id overwritten, the comparison of key ids passes, so the refusal has to
            // come from the signature check itself. The id is a label for finding the key and
            // proves nothing.
            case Tamper::claim_trusted_key_id:
                signature->key_id = key->key_id;
                break;
        }
        const auto verified = verify(*key, *signature, package);
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        if (c.error.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
        }
    }
}

// The default update key is a minisign public key file, base64-encoded on one line of 152
// characters, as minisign writes one.
TEST(MinisignBuiltInKey, IsABase64PublicKeyFile) {
    // Each four characters hold three bytes, so 152 characters stand for 112 to 114 bytes,
    // depending on the padding.
    EXPECT_EQ(config::default_update_public_key.size(), 152u);
    // There are two layers of base64: this call unwraps the whole file, and read_public_key then
    // decodes the key line inside it.
    const auto file = decode_base64(config::default_update_public_key);
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto key = read_public_key(*file);
    EXPECT_TRUE(key.has_value()) << key.error();
}

}  // namespace
}  // namespace veydra::minisign
