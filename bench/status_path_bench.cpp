// The cost of the status path: the simulated box streams statuses as fast as it can, and the
// detector reads each one through the event-stream parser, the status reader, the shared
// state and event emission. Reports statuses per second, CPU time per status, and resident
// memory along the way; then the CPU the detector uses while the box is away (backoff).
//
//   status_path_bench SIM-BINARY [STATUSES] [IDLE-SECONDS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app_handle.hpp"
#include "bridge/events.hpp"
#include "detector.hpp"
#include "log.hpp"

namespace {

using namespace veydra;
using Clock = std::chrono::steady_clock;

// Emits through a real event hub with one subscriber, as the page would have, and counts.
class CountingApp final : public AppHandle {
  public:
    CountingApp() { (void)hub_.listen("status-updated"); }
    void emit(std::string_view event, const bridge::Value& payload) override {
        (void)hub_.emit(event, payload);
        if (event == "status-updated") statuses.fetch_add(1, std::memory_order_relaxed);
    }
    void update_tray(TrayState) override {}

    std::atomic<long> statuses = 0;

  private:
    bridge::EventHub hub_{[](std::string_view, std::uint64_t, const std::string& payload) {
        bytes_delivered += payload.size();
    }};
    static inline std::size_t bytes_delivered = 0;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Starts the simulated box on a free loopback port; returns its pid and base URL.
std::pair<pid_t, std::string> start_box(const char* binary) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
        execl(binary, binary, "--listen", "127.0.0.1:0", "--control", "127.0.0.1:0", "--state",
              "ready", "--bootstrap-ms", "0", "--interval-ms", "0", nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, lines) != nullptr) {
        const std::string text(line);
        if (text.starts_with("box ")) return {pid, "http://" + text.substr(4, text.size() - 5)};
    }
    throw std::runtime_error("the simulated box did not start");
}

void stream_phase(const char* sim, long wanted, const http::Client& http) {
    const auto [pid, base] = start_box(sim);
    CountingApp app;
    SharedDetectorState state;
    std::jthread detector([&](std::stop_token stop) {
        detector::start_detector(app, http, state,
                                 {.url = base + "/api/status/stream", .sleep = {}, .stop = stop});
    });

    while (app.statuses < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long first = app.statuses;
    const auto started = Clock::now();
    const double cpu_started = cpu_seconds();
    const long rss_started = resident_kib();
    long next_report = wanted / 4;
    std::cout << "statuses      rate (/s)   RSS (KiB)\n";
    while (app.statuses - first < wanted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long done = app.statuses - first;
        if (done >= next_report) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            std::printf("%10ld  %10.0f  %10ld\n", done, done / elapsed, resident_kib());
            next_report += wanted / 4;
        }
    }
    const long done = app.statuses - first;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_started;
    detector.request_stop();
    detector.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    std::printf("\n%ld statuses in %.2f s: %.0f statuses/s\n", done, elapsed, done / elapsed);
    std::printf("detector process CPU: %.2f s (%.2f us per status, %.0f statuses per CPU second)\n",
                cpu, cpu / done * 1e6, done / cpu);
    std::printf("resident memory: %ld KiB at start of measure, %ld KiB at end, peak %ld KiB\n",
                rss_started, resident_kib(), peak_kib());
}

void idle_phase(int seconds, const http::Client& http) {
    CountingApp app;
    SharedDetectorState state;
    const double cpu_started = cpu_seconds();
    std::jthread detector([&](std::stop_token stop) {
        // Port 9 on loopback: refused at once, as a box that is away.
        detector::start_detector(
            app, http, state,
            {.url = "http://127.0.0.1:9/api/status/stream", .sleep = {}, .stop = stop});
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    detector.request_stop();
    detector.join();
    const double cpu = cpu_seconds() - cpu_started;
    std::printf("box away for %d s: %.3f s CPU, %.4f %% of a core\n", seconds, cpu,
                cpu / seconds * 100);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: status_path_bench SIM-BINARY [STATUSES] [IDLE-SECONDS]\n";
        return 2;
    }
    const long statuses = argc > 2 ? std::stol(argv[2]) : 1'000'000;
    const int idle_seconds = argc > 3 ? std::stoi(argv[3]) : 70;
    log::init({.filter = log::parse_filter("off")});
    const auto http = http::Client::create();
    if (!http) return 1;
    stream_phase(argv[1], statuses, *http);
    idle_phase(idle_seconds, *http);
}
