#include "updater/verification.hpp"

#include <fmt/format.h>

#include "updater/version.hpp"

namespace veydra::updater {

std::expected<minisign::Signature, std::string> read_release_signature(std::string_view base64) {
    const auto not_readable = [](std::string_view why) {
        return std::unexpected(fmt::format(
            "the update's `signature` is not a base64 minisign signature file: {}", why));
    };
    const auto file = minisign::decode_base64(base64);
    if (!file) return not_readable(file.error());
    auto signature = minisign::read_signature(*file);
    if (!signature) return not_readable(signature.error());
    return signature;
}

std::expected<void, std::string> verify_package(const minisign::PublicKey& key,
                                                const minisign::Signature& signature,
                                                std::string_view version,
                                                std::string_view package) {
    if (auto verified = minisign::verify(key, signature, package); !verified) {
        return std::unexpected(
            fmt::format("the update package's signature is not valid: {}", verified.error()));
    }
    // A valid signature alone would let an older signed package be served as the newer
    // version, taking the program back to it; the trusted comment, signed with the package,
    // says which release it is.
    if (!names_version(signature.trusted_comment, version)) {
        return std::unexpected(
            fmt::format("the update package's trusted comment \"{}\" does not name version {}",
                        signature.trusted_comment, version));
    }
    return {};
}

}  // namespace veydra::updater
