#include "killswitch/lock_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ranges>
#include <system_error>

#include "paths.hpp"

namespace veydra::killswitch {
namespace {

namespace fs = std::filesystem;

// "active", then "pid=N" and "boot=ID" lines. A file holding only "active" (older versions)
// names no owner.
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

// Something exists at `path` when its metadata can be read; a dangling symbolic link
// therefore does not count.
bool exists_at(const fs::path& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0;
}

std::optional<int> lock_owner(std::string_view lock_content, std::string_view boot_id) {
    const std::string pid_text = lock_field(lock_content, "pid");
    int pid = 0;
    const auto [end, error] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || error != std::errc{} || end != pid_text.data() + pid_text.size() ||
        pid <= 0) {
        return std::nullopt;
    }
    if (boot_id.empty() || lock_field(lock_content, "boot") != boot_id) return std::nullopt;
    return pid;
}

}  // namespace

fs::path get_lock_file_path() {
    return paths::config_directory() / "veydra" / "kill-switch.lock";
}

std::expected<void, std::string> write_lock_file() {
    const fs::path path = get_lock_file_path();
    if (auto made = paths::make_private_directory(path.parent_path()); !made) return made;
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

void remove_lock_file() {
    std::error_code ignored;
    fs::remove(get_lock_file_path(), ignored);
}

bool lock_file_present() {
    return exists_at(get_lock_file_path());
}

std::optional<int> running_owner(std::string_view lock_content, std::string_view boot_id) {
    const auto owner = lock_owner(lock_content, boot_id);
    if (!owner || !process_runs(*owner)) return std::nullopt;
    return owner;
}

std::optional<int> current_owner() {
    std::ifstream file(get_lock_file_path());
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    return running_owner(content, current_boot_id());
}

}  // namespace veydra::killswitch
