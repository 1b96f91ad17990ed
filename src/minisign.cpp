/*
 * Turns the text of a public key file and of a signature file into structs, then checks a
 * signature over a block of data with OpenSSL. Both readers take one path: lines_of splits the
 * text, decode_exact decodes a base64 line and enforces its byte count, and take slices the result
 * into fixed arrays. verify works on the two structs and runs its checks in turn, key id, data
 * signature, comment signature, stopping at the first that fails. Failures travel as text in
 * std::expected, and no state is kept between calls.
 */
#include "minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <ranges>
#include <span>
#include <vector>

namespace veydra::minisign {
namespace {

// Both prefixes include the final space, so a comment line that ends at the colon is refused.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// '=' is not accepted here: decode_base64 sets aside up to two at the end first, so one elsewhere
// makes the text invalid.
bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view file) {
    // These views point into `file`, which must outlive them.
    std::vector<std::string_view> lines;
    for (const auto part : std::views::split(file, '\n')) {
        std::string_view line(part.begin(), part.end());
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    // Splitting "a\nb\n" gives "a", "b" and ""; only that last empty piece is dropped. A further
    // blank line stays and makes the readers' line count fail.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The bytes of a base64 line that must decode to exactly `size` bytes.
std::expected<std::string, std::string> decode_exact(std::string_view text, std::size_t size,
                                                     std::string_view what) {
    auto bytes = decode_base64(text);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", what, bytes.error()));
    if (bytes->size() != size) {
        return std::unexpected(
            fmt::format("{}: {} bytes where {} were expected", what, bytes->size(), size));
    }
    return bytes;
}

// Expects at least `size` bytes, which the readers ensure through decode_exact; a shorter view
// would leave zeros at the end of the array.
template <std::size_t size>
std::array<unsigned char, size> take(std::string_view bytes) {
    std::array<unsigned char, size> out{};
    std::ranges::copy(bytes.substr(0, size), out.begin());
    return out;
}

bool ed25519_verifies(const PublicKey& key, std::span<const unsigned char> signature,
                      std::string_view message) {
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    // Ed25519 does its own hashing, so the digest type must be null and the message goes in whole
    // through the one-shot call below.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Only 1 is a match; a mismatch and an OpenSSL error both come back as false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::expected<std::string, std::string> blake2b_512(std::string_view data) {
    // Room for the largest digest OpenSSL has; `length` then gives the real size, 64 bytes here.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_blake2b512(), nullptr) != 1) {
        return std::unexpected("BLAKE2b-512 is not available");
    }
    digest.resize(length);
    return digest;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::string_view body = text.substr(0, text.size() - padding);
    // INT_MAX guards the cast to int below. The alphabet check is needed because EVP_DecodeBlock
    // itself tolerates whitespace around the text.
    if (text.size() % 4 != 0 || text.size() > INT_MAX ||
        !std::ranges::all_of(body, is_base64_character)) {
        return std::unexpected("not valid base64");
    }
    // For "QUI=" the buffer is 4 / 4 * 3 = 3 bytes, the decoder returns 3, and taking off one byte
    // of padding leaves "AB".
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return std::unexpected("not valid base64");
    // The block decoder counts the padding as zero bytes.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return bytes;
}

std::string key_id_text(const KeyId& id) {
    std::uint64_t number = 0;
    // Going from the last byte to the first makes byte 0 the lowest: 01 02 followed by six zero
    // bytes becomes 0x201, printed as "201".
    for (const unsigned char byte : std::views::reverse(id)) number = number << 8 | byte;
    return fmt::format("{:X}", number);
}

std::expected<PublicKey, std::string> read_public_key(std::string_view file) {
    const auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::unexpected(
            "a public key file has an untrusted comment line and a key line, nothing else");
    }
    // 42 is 2 bytes of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    const auto bytes = decode_exact(lines[1], 42, "the key line");
    if (!bytes) return std::unexpected(bytes.error());
    if (!bytes->starts_with("Ed")) {
        return std::unexpected("the key is not an Ed25519 minisign public key");
    }
    return PublicKey{.key_id = take<8>(bytes->substr(2)), .key = take<32>(bytes->substr(10))};
}

std::expected<Signature, std::string> read_signature(std::string_view file) {
    const auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(
            "a signature file has an untrusted comment line, a signature line, a trusted "
            "comment line and a global signature line, nothing else");
    }
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
    const auto bytes = decode_exact(lines[1], 74, "the signature line");
    if (!bytes) return std::unexpected(bytes.error());
    const auto global = decode_exact(lines[3], 64, "the global signature line");
    if (!global) return std::unexpected(global.error());

    Signature signature;
    if (bytes->starts_with("ED")) {
        signature.algorithm = Algorithm::prehashed;
    } else if (bytes->starts_with("Ed")) {
        signature.algorithm = Algorithm::plain;
    } else {
        return std::unexpected("unknown signature algorithm");
    }
    signature.key_id = take<8>(bytes->substr(2));
    signature.signature = take<64>(bytes->substr(10));
    // The prefix is dropped because the global signature covers only the text after it.
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    signature.global_signature = take<64>(*global);
    return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
    // Comparing ids first gives a clearer message for a wrong key; the Ed25519 checks below are
    // what prove the match.
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("signed with key {}, not with the trusted key {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // Declared outside the branch because `data` may come to point into it and is read after the
    // branch ends.
    std::string digest;
    if (signature.algorithm == Algorithm::prehashed) {
        auto hashed = blake2b_512(data);
        if (!hashed) return std::unexpected(hashed.error());
        digest = std::move(*hashed);
        data = digest;
    }
    if (!ed25519_verifies(key, signature.signature, data)) {
        return std::unexpected("the signature does not match the file");
    }
    // The signed message is the 64 raw signature bytes and then the comment, which ties the
    // comment to this one signature: it cannot be moved to another file's.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature, signed_comment)) {
        return std::unexpected("the trusted comment is not the one that was signed");
    }
    return {};
}

}  // namespace veydra::minisign
