// minisign files and their base64: anything encoded decodes back to itself, and a key or
// signature read and written back in its file form reads the same.
#include <openssl/evp.h>

#include <string>

#include "fuzz_support.hpp"
#include "minisign.hpp"

namespace veydra::fuzz {
namespace {

using minisign::PublicKey;
using minisign::Signature;

// Standard base64 with padding, on one line.
std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EncodeBlock ends it with a NUL
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

template <class... Parts>
std::string joined(const Parts&... parts) {
    std::string bytes;
    (bytes.append(parts.begin(), parts.end()), ...);
    return bytes;
}

// Lines end in "\r\n": the one line end that keeps a trusted comment ending in a carriage
// return, since a reader drops one carriage return before each line feed.
std::string key_file(const PublicKey& key) {
    return "untrusted comment: fuzz\r\n" +
           base64(joined(std::string_view("Ed"), key.key_id, key.key)) + "\r\n";
}

std::string signature_file(const Signature& signature) {
    const std::string_view algorithm =
        signature.algorithm == minisign::Algorithm::prehashed ? "ED" : "Ed";
    return "untrusted comment: fuzz\r\n" +
           base64(joined(algorithm, signature.key_id, signature.signature)) + "\r\n" +
           "trusted comment: " + signature.trusted_comment + "\r\n" +
           base64(joined(signature.global_signature)) + "\r\n";
}

bool same(const PublicKey& a, const PublicKey& b) {
    return a.key_id == b.key_id && a.key == b.key;
}

bool same(const Signature& a, const Signature& b) {
    return a.algorithm == b.algorithm && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

void check_base64(std::string_view input) {
    check(minisign::decode_base64(base64(input)) == std::string(input),
          "any bytes encoded decode back to themselves");
    const auto bytes = minisign::decode_base64(input);
    if (!bytes) return;
    check(minisign::decode_base64(base64(*bytes)) == *bytes,
          "decoded bytes encoded again decode the same");
}

void check_public_key(std::string_view input) {
    const auto key = minisign::read_public_key(input);
    if (!key) return;
    const auto again = minisign::read_public_key(key_file(*key));
    check(again.has_value() && same(*again, *key), "a key written back reads the same");
}

void check_signature(std::string_view input) {
    const auto signature = minisign::read_signature(input);
    if (!signature) return;
    const auto again = minisign::read_signature(signature_file(*signature));
    check(again.has_value() && same(*again, *signature), "a signature written back reads the same");
}

}  // namespace
}  // namespace veydra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra::fuzz;
    const auto input = as_text(data, size);
    check_base64(input);
    check_public_key(input);
    check_signature(input);
    return 0;
}
