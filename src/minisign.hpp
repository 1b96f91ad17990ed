// minisign signatures: reading public key and signature files and checking a signature
// over a file's bytes. Pure: no I/O, OpenSSL for Ed25519 and BLAKE2b-512.
//
// A public key file is an "untrusted comment:" line and a line holding base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is an "untrusted comment:"
// line; base64 of the algorithm ("Ed": signed over the file itself, "ED": over its
// BLAKE2b-512 digest), the key id and the 64-byte signature; a "trusted comment:" line; and
// base64 of the 64-byte global signature over the signature bytes followed by the trusted
// comment's text. Both signatures must verify.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace veydra::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class Algorithm {
    plain,      // "Ed"
    prehashed,  // "ED"
};

struct Signature {
    Algorithm algorithm = Algorithm::prehashed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// Standard base64 with padding, as one run of characters without spaces or line breaks.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// A key id as minisign prints it: the id read as a little-endian number, in upper-case
// hexadecimal without leading zeros.
std::string key_id_text(const KeyId& id);

// The text of a public key file; the comment line's content is not checked.
std::expected<PublicKey, std::string> read_public_key(std::string_view file);

// The text of a signature file.
std::expected<Signature, std::string> read_signature(std::string_view file);

// Checks that `signature` was made over `data` by the holder of `key`'s secret key, and
// that its trusted comment is the one signed with it.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

}  // namespace veydra::minisign
