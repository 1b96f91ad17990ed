// Captures what the process-wide logger writes while the object lives.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veydra::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

class LogCapture {
  public:
    // Installs a capturing sink with the given filter (VEYDRA_LOG syntax); restores the
    // standard-error logger at "info" when destroyed.
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The messages written to one target, in order.
    std::vector<std::string> messages(std::string_view target) const;

  private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace veydra::test
