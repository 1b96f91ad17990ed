// Decoding a command's named arguments from the JSON object the page sends.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace veydra::bridge {

enum class ArgType {
    text,           // a JSON string
    flag,           // a JSON boolean
    byte,           // a JSON integer from 0 to 255
    optional_text,  // a JSON string, or null or left out for none
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// A command's arguments after decoding: every key of its schema, of the declared type.
class Arguments {
  public:
    using Value = std::variant<std::string, bool, std::uint8_t, std::optional<std::string>>;

    const std::string& text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::uint8_t byte(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;

    void set(std::string_view key, Value value);

  private:
    template <class T>
    const T& get(std::string_view key) const;

    std::map<std::string, Value, std::less<>> values_;
};

// Decodes every key of the schema from `args`; keys the schema does not name are ignored.
// Fails with "invalid args `KEY` for command `COMMAND`: EXPLANATION".
std::expected<Arguments, std::string> decode_arguments(std::string_view command,
                                                       std::span<const ArgSpec> schema,
                                                       const nlohmann::json& args);

}  // namespace veydra::bridge
