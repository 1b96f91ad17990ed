#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace veydra::paths {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return std::unexpected(error != 0 ? std::system_category().message(error)
                                      : std::string("No home directory for this user"));
}

std::expected<fs::path, std::string> program_path() {
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') {
        return image;
    }
    std::error_code error;
    fs::path own = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    return own;
}

}  // namespace veydra::paths
