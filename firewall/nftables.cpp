/*
 * Hands command text to libnftables and returns what it printed, or its error text, as a
 * std::expected. Both public functions go through run, which makes a new context each time, so no
 * nftables context carries over between calls. run_nft discards the output, while list_ruleset
 * asks for JSON and parses it.
 */
#include "nftables.hpp"

#include <nftables/libnftables.h>

#include <memory>

namespace veydra::firewall {
namespace {

struct ContextFree {
    void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

std::string trimmed(const char* text) {
    std::string result = text == nullptr ? "" : text;
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
    return result;
}

// Runs `commands` in a fresh context; answers what nftables printed.
std::expected<std::string, std::string> run(std::string_view commands, unsigned output_flags) {
    const Context context(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!context) return std::unexpected(std::string("nftables could not be started"));
    nft_ctx_output_set_flags(context.get(), output_flags);
    // Without these two buffers nftables would write to the process's own stdout and stderr,
    // leaving no text to return.
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
    const std::string text(commands);
    if (nft_run_cmd_from_buffer(context.get(), text.c_str()) != 0) {
        // The buffers belong to the context, so their text is copied out before the context is
        // freed on return.
        std::string error = trimmed(nft_ctx_get_error_buffer(context.get()));
        return std::unexpected(error.empty() ? std::string("nftables refused the rules") : error);
    }
    return std::string(nft_ctx_get_output_buffer(context.get()));
}

}  // namespace

std::expected<void, std::string> run_nft(std::string_view commands) {
    if (auto ran = run(commands, 0); !ran) return std::unexpected(std::move(ran.error()));
    return {};
}

std::expected<nlohmann::json, std::string> list_ruleset() {
    const auto listed = run("list ruleset", NFT_CTX_OUTPUT_JSON);
    if (!listed) return std::unexpected(listed.error());
    // With exceptions off, malformed text gives a discarded value, tested next, instead of a
    // throw.
    auto ruleset = nlohmann::json::parse(*listed, nullptr, false);
    if (ruleset.is_discarded()) return std::unexpected(std::string("nftables listed no JSON"));
    return ruleset;
}

}  // namespace veydra::firewall
