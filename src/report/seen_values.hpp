// The private values the program has been given or told while it runs: network names from
// scans and from the person, WiFi passwords, bridge lines and accounts. A problem report
// replaces each of them wherever it appears (report/redaction.hpp). Kept in memory only.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "report/redaction.hpp"

namespace veydra::report {

class SeenValues {
  public:
    // How many values of each kind are kept: the oldest go first.
    static constexpr std::size_t kept_per_kind = 64;

    void ssid(std::string_view value);
    void password(std::string_view value);
    // Each line of `text` that is not blank, trimmed, as one bridge.
    void bridges(std::string_view text);
    void account(std::string_view value);

    // The values as the redaction takes them; names and home are the caller's to add.
    KnownValues known() const;

  private:
    void note(std::vector<std::string>& values, std::string_view value);

    mutable std::mutex mutex_;
    KnownValues values_;
};

}  // namespace veydra::report
