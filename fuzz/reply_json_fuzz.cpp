// The box's replies read as JSON: read exactly when the text is JSON nested at most 64
// levels deep, refused for its depth when it is deeper, and a value read and written back
// reads the same.
#include <algorithm>

#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "reply_json.hpp"

namespace veydra::fuzz {
namespace {

// How deeply the arrays and objects of valid JSON text nest, counted on the text itself
// rather than with the reader under test.
int nesting(std::string_view json_text) {
    int open = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            in_string = c != '"';
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++open);
        } else if (c == ']' || c == '}') {
            --open;
        }
    }
    return deepest;
}

}  // namespace
}  // namespace veydra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra;
    const auto text = fuzz::as_text(data, size);
    const auto value = api::read_reply_json(text);
    const bool is_json = fuzz::is_json_text(text);
    const bool shallow = is_json && fuzz::nesting(text) <= api::max_reply_nesting;
    fuzz::check(value.has_value() == shallow, "read exactly when JSON and 64 levels deep at most");
    if (is_json && !shallow) {
        fuzz::check(value.error() == "nested deeper than 64 levels", "refused for its depth");
    }
    if (!value) return 0;
    const auto again = api::read_reply_json(value->dump());
    fuzz::check(again.has_value() && *again == *value, "a value written back reads the same");
    return 0;
}
