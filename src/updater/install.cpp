#include "updater/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ranges>
#include <system_error>
#include <vector>

#include "file_replace.hpp"
#include "updater/ascii.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

}  // namespace

std::expected<void, std::string> install(const fs::path& program, std::string_view package) {
    const auto failed = [&program](const std::string& why) {
        return std::unexpected(
            fmt::format("cannot install the update over {}: {}", program.string(), why));
    };
    std::error_code error;
    const fs::path target = fs::canonical(program, error);  // replace the file, not a link to it
    if (error) return failed(error.message());
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) return failed(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return failed("not a regular file");
    if (auto replaced = replace_file(target, package, status.st_mode & 07777); !replaced) {
        return failed(replaced.error());
    }
    return {};
}

std::expected<void, std::string> restart_program(const fs::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(cmdline), {}};
    if (text.ends_with('\0')) text.pop_back();  // each argument ends with one
    std::vector<std::string> arguments{program.string()};
    for (const auto argument : split(text, '\0') | std::views::drop(1)) {
        arguments.emplace_back(argument);
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The new version starts with the standard streams only, as it would from a launcher.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(
        fmt::format("cannot start {}: {}", program.string(), os_error_text(errno)));
}

}  // namespace veydra::updater
