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

#include "log.hpp"
#include "paths.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;

// Each rule's tool and arguments, as added and as removed. Both IPv4 accept rules are
// inserted at the head of the chain, box rule first, so the chain then reads: loopback
// rule, box rule, the rules it held before, drop rule. The box speaks IPv4 only: over IPv6
// the chain reads loopback rule, the rules it held before, drop rule.
struct Rule {
    std::string_view tool;
    std::span<const std::string_view> add;
    std::span<const std::string_view> remove;
};

template <std::size_t count>
using Arguments = std::array<std::string_view, count>;

constexpr Arguments<6> box_add{"-I", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
constexpr Arguments<6> box_remove{"-D", "OUTPUT", "-d", "192.168.100.1", "-j", "ACCEPT"};
constexpr Arguments<6> loopback_add{"-I", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
constexpr Arguments<6> loopback_remove{"-D", "OUTPUT", "-o", "lo", "-j", "ACCEPT"};
constexpr Arguments<4> drop_add{"-A", "OUTPUT", "-j", "DROP"};
constexpr Arguments<4> drop_remove{"-D", "OUTPUT", "-j", "DROP"};

constexpr Rule box_rule{"iptables", box_add, box_remove};
constexpr Rule loopback_rule{"iptables", loopback_add, loopback_remove};
constexpr Rule drop_rule{"iptables", drop_add, drop_remove};
constexpr Rule loopback6_rule{"ip6tables", loopback_add, loopback_remove};
constexpr Rule drop6_rule{"ip6tables", drop_add, drop_remove};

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

std::expected<process::ProcessResult, std::string> add_rule(const process::ProcessRunner& runner,
                                                            const Rule& rule) {
    return runner.run(rule.tool, rule.add);
}

// Removal needs no answer: a rule that is not there, or a missing tool, is not an error.
void remove_rule(const process::ProcessRunner& runner, const Rule& rule) {
    [[maybe_unused]] const auto ignored = runner.run(rule.tool, rule.remove);
}

// Closes IPv6 but for loopback. Where the kernel has no IPv6 or ip6tables is missing, the
// IPv4 switch stands alone, and one warning line says so.
void cover_ipv6(const process::ProcessRunner& runner) {
    std::string reason;
    if (const auto accepted = add_rule(runner, loopback6_rule); !accepted) {
        reason = accepted.error();
    } else if (const auto dropped = add_rule(runner, drop6_rule); !dropped) {
        reason = dropped.error();
    } else if (!dropped->succeeded()) {
        reason = dropped->output.empty() ? "ip6tables failed" : dropped->output;
    } else {
        return;
    }
    remove_rule(runner, loopback6_rule);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    log::get(log::killswitch_target)
        .warn("IPv6 traffic is not covered by the kill switch: {}", reason);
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

std::expected<void, std::string> enable_kill_switch(const process::ProcessRunner& runner) {
    // The exit status of the accept rules is not looked at: without the right to change the
    // firewall they fail quietly, and the drop rule's failure below reports it.
    for (const Rule& rule : {box_rule, loopback_rule}) {
        if (const auto added = add_rule(runner, rule); !added) {
            return std::unexpected(added.error());
        }
    }
    if (const auto dropped = add_rule(runner, drop_rule); !dropped || !dropped->succeeded()) {
        remove_rule(runner, box_rule);
        remove_rule(runner, loopback_rule);
        return std::unexpected(std::string("Failed to add DROP rule"));
    }
    cover_ipv6(runner);
    // From here on a failure leaves the rules in place: traffic stays blocked while the
    // switch reads as off, until the next cleanup.
    return write_lock_file(get_lock_file_path());
}

void cleanup_orphan_rules(const process::ProcessRunner& runner) {
    for (const Rule& rule : {box_rule, loopback_rule, drop_rule, loopback6_rule, drop6_rule}) {
        remove_rule(runner, rule);
    }
    if (const fs::path path = get_lock_file_path(); exists_at(path)) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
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

void clear_abandoned_switch(const process::ProcessRunner& runner) {
    std::ifstream file(get_lock_file_path());
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    if (const auto owner = running_owner(content, current_boot_id())) {
        log::get(log::killswitch_target)
            .info("The kill switch stays on: process {} holds it", *owner);
        return;
    }
    cleanup_orphan_rules(runner);
}

bool is_kill_switch_enabled() {
    return exists_at(get_lock_file_path());
}

fs::path get_lock_file_path() {
    return config_directory() / "veydra" / "kill-switch.lock";
}

}  // namespace veydra::killswitch
