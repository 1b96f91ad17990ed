// Environment variables overridden for the life of an object.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

namespace veydra::test {

// Sets (or, with no value, unsets) environment variables while the object lives; restores
// their earlier values, or their absence, when it goes.
class ScopedEnv {
  public:
    using Setting = std::pair<std::string, std::optional<std::string>>;

    ScopedEnv(std::string name, std::optional<std::string> value)
        : ScopedEnv({Setting{std::move(name), std::move(value)}}) {}

    explicit ScopedEnv(std::initializer_list<Setting> settings) {
        for (const auto& [name, value] : settings) {
            const char* old = ::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }

    // In reverse, so that a variable named twice gets back its value from before both.
    ~ScopedEnv() {
        for (const auto& [name, value] : std::views::reverse(saved_)) apply(name, value);
    }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<Setting> saved_;
};

}  // namespace veydra::test
