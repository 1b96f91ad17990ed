#include "updater/verification.hpp"

#include <fmt/format.h>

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
                                                std::string_view package) {
    if (auto verified = minisign::verify(key, signature, package); !verified) {
        return std::unexpected(
            fmt::format("the update package's signature is not valid: {}", verified.error()));
    }
    return {};
}

}  // namespace veydra::updater
