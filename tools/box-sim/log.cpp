/*
 * Stamps each message with the UTC time and writes it to standard error under one process-wide
 * lock.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace veydra::boxsim {

std::string utc_timestamp() {
    using namespace std::chrono;
    // One clock reading feeds both the seconds and the milliseconds, so the two parts belong
    // together.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

void log_line(std::string_view text) {
    static std::mutex mutex;
    // Built before locking, so threads wait only for the write itself.
    const std::string line = utc_timestamp() + " " + std::string(text) + "\n";
    const std::lock_guard lock(mutex);
    std::fputs(line.c_str(), stderr);
}

}  // namespace veydra::boxsim
