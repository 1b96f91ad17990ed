#include "killswitch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "firewall_rules.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;

// The lock file says the switch is on, which process turned it on, and in which boot of
// the machine: "active", then "pid=N" and "boot=ID" lines. A file holding only "active"
// (older versions) names no owner.
constexpr std::string_view lock_file_state = "active";

// The kernel's identity of the running boot; empty where it cannot be read.
std::string current_boot_id() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

std::string lock_file_content() {
    return fmt::format("{}\npid={}\nboot={}\n", lock_file_state, ::getpid(), current_boot_id());
}

// The value of the "name=" line of a lock file's content, empty when there is none.
std::string lock_field(std::string_view content, std::string_view name) {
    for (const auto line : std::views::split(content, '\n')) {
        const std::string_view text(line.begin(), line.end());
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
            return std::string(text.substr(name.size() + 1));
        }
    }
    return {};
}

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

spdlog::logger& logger() {
    return log::get(log::killswitch_target);
}

void warn_ipv6_gap(std::string_view reason) {
    logger().warn("IPv6 traffic is not covered by the kill switch: {}", reason);
}

fs::path config_directory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
        if (fs::path configured(xdg); configured.is_absolute()) return configured;
    }
    if (const auto home = paths::home_directory()) return *home / ".config";
    return ".";
}

// Something exists at `path` when its metadata can be read; a dangling symbolic link
// therefore does not count.
bool exists_at(const fs::path& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0;
}

// The lock file's directory, private to the user when it is made here.
std::expected<void, std::string> make_lock_directory(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory.parent_path(), error);
    if (error) return std::unexpected(error.message());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

// Opens the lock file for writing without following a symbolic link at its path, and only
// when it is a regular file of this user: the switch may run with raised rights, and must
// not be turned into a way to overwrite another file.
std::expected<int, std::string> open_lock_file(const fs::path& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP) {
        return std::unexpected(fmt::format("{} is a symbolic link: not written", path.string()));
    }
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat metadata {};
    std::optional<std::string> refusal;
    if (::fstat(fd, &metadata) != 0) {
        refusal = os_error_text(errno);
    } else if (!S_ISREG(metadata.st_mode)) {
        refusal = fmt::format("{} is not a regular file: not written", path.string());
    } else if (metadata.st_uid != ::geteuid()) {
        refusal = fmt::format("{} belongs to another user: not written", path.string());
    }
    if (refusal) {
        ::close(fd);
        return std::unexpected(*refusal);
    }
    return fd;
}

std::expected<void, std::string> write_lock_file(const fs::path& path) {
    if (auto made = make_lock_directory(path.parent_path()); !made) return made;
    const auto opened = open_lock_file(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    const auto fail = [fd](int error) {
        ::close(fd);
        return std::unexpected(os_error_text(error));
    };
    // A lock file left by an older version may be readable by others.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return fail(errno);
    const std::string content = lock_file_content();
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(errno);
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Whether the process exists and has not ended: a killed program stays a zombie until its
// parent collects it, and a zombie holds nothing.
bool process_runs(int pid) {
    // Signal 0 only asks whether the process exists; EPERM means it does, as another user's.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    const std::string line{std::istreambuf_iterator<char>(stat), {}};
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
    const char state = line[name_end + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

std::expected<void, std::string> DirectFirewall::enable() const {
    const auto added = firewall::add_rules(runner_);
    if (!added) return std::unexpected(added.error());
    if (*added) warn_ipv6_gap(**added);
    return {};
}

std::expected<void, std::string> DirectFirewall::disable() const {
    firewall::remove_rules(runner_);
    return {};
}

std::expected<void, std::string> DirectFirewall::clean_up() const {
    firewall::clear_rules(runner_);
    return {};
}

std::expected<void, std::string> HelperFirewall::enable() const {
    return run("enable");
}

std::expected<void, std::string> HelperFirewall::disable() const {
    return run("disable");
}

std::expected<void, std::string> HelperFirewall::clean_up() const {
    return run("cleanup");
}

// The helper writes its warnings, or its error, on its standard output.
std::expected<void, std::string> HelperFirewall::run(std::string_view verb) const {
    const std::array<std::string_view, 2> args{helper_, verb};
    const auto ran = runner_.run("pkexec", args);
    if (!ran) {
        return std::unexpected(
            fmt::format("Cannot ask for the right to change the firewall: {}", ran.error()));
    }
    std::string output(ran->text());
    switch (ran->exit_code.value_or(-1)) {
        case 0:
            for (const auto line : std::views::split(output, '\n')) {
                if (!std::ranges::empty(line)) logger().warn("{}", std::string_view(line));
            }
            return {};
        case 126:
            return std::unexpected(
                std::string("Authorization to change the firewall was dismissed"));
        case 127:
            return std::unexpected(std::string("Not authorized to change the firewall"));
        default:
            if (output.empty()) output = fmt::format("The firewall helper failed ({})", verb);
            return std::unexpected(output);
    }
}

std::string_view helper_path() {
    return VEYDRA_FIREWALL_HELPER;
}

std::unique_ptr<Firewall> host_firewall(const process::ProcessRunner& runner) {
    if (::geteuid() == 0) return std::make_unique<DirectFirewall>(runner);
    return std::make_unique<HelperFirewall>(runner, std::string(helper_path()));
}

std::expected<void, std::string> enable_kill_switch(const Firewall& firewall) {
    if (auto enabled = firewall.enable(); !enabled) return enabled;
    // From here on a failure leaves the rules in place: traffic stays blocked while the
    // switch reads as off, until the next cleanup.
    return write_lock_file(get_lock_file_path());
}

std::expected<void, std::string> cleanup_orphan_rules(const Firewall& firewall) {
    const fs::path path = get_lock_file_path();
    const bool lock_present = exists_at(path);
    if (!lock_present && firewall.asks_for_rights()) return {};
    if (auto disabled = firewall.disable(); !disabled) return disabled;
    if (lock_present) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return {};
}

std::optional<int> running_owner(std::string_view lock_content, std::string_view boot_id) {
    const std::string pid_text = lock_field(lock_content, "pid");
    int pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || error != std::errc{} || end != pid_text.data() + pid_text.size() ||
        pid <= 0) {
        return std::nullopt;
    }
    if (boot_id.empty() || lock_field(lock_content, "boot") != boot_id) return std::nullopt;
    if (!process_runs(pid)) return std::nullopt;
    return pid;
}

void clear_abandoned_switch(const Firewall& firewall) {
    const fs::path path = get_lock_file_path();
    const bool lock_present = exists_at(path);
    if (!lock_present && firewall.asks_for_rights()) return;
    std::ifstream file(path);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    if (const auto owner = running_owner(content, current_boot_id())) {
        logger().info("The kill switch stays on: process {} holds it", *owner);
        return;
    }
    if (const auto cleaned = firewall.clean_up(); !cleaned) {
        logger().warn("The kill switch left by an earlier run stays on: {}", cleaned.error());
        return;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool is_kill_switch_enabled() {
    return exists_at(get_lock_file_path());
}

fs::path get_lock_file_path() {
    return config_directory() / "veydra" / "kill-switch.lock";
}

}  // namespace veydra::killswitch
