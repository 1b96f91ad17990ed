/*
 * Swaps the process-wide logger for one that stores each message in memory, and hands tests copies
 * of what was stored.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "log.hpp"

namespace veydra::test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> snapshot() {
        // The base class holds this same mutex while it calls sink_it_, so a copy never meets a
        // half-added line.
        const std::scoped_lock lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Name and payload are views valid only during this call, hence the copies.
        lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
    log::init({.filter = log::parse_filter(filter), .style = log::Style::never, .sink = sink_});
}

LogCapture::~LogCapture() {
    log::init({.filter = log::parse_filter("info")});
}

std::vector<LogLine> LogCapture::lines() const {
    return sink_->snapshot();
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    // lines() returns a copy, so moving messages out leaves the sink's own untouched.
    for (auto& line : lines()) {
        if (line.target == target) out.push_back(std::move(line.message));
    }
    return out;
}

}  // namespace veydra::test
