// The box's status record: read only from JSON text, and a status read and written back
// reads the same.
#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra;
    const auto text = fuzz::as_text(data, size);
    const auto status = read_box_status(text);
    if (!status) return 0;
    fuzz::check(fuzz::is_json_text(text), "read only from JSON text");
    const auto again = read_box_status(write_box_status(*status));
    fuzz::check(again.has_value(), "a status written back is read");
    fuzz::check(*again == *status, "a status written back reads the same");
    return 0;
}
