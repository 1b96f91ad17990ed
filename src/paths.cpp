/*
 * Finds the user's directories and the program's own file by asking the environment first and the
 * system second: the password database for the home directory, /proc for the executable.
 * config_directory builds on home_directory and falls back instead of failing, while the others
 * report failure as text.
 */
#include "paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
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
    // ERANGE means the entry did not fit, so the buffer doubles from 1024 to 2048 and on. A user
    // without an entry can give error 0 with `found` null, hence the separate text below.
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

fs::path config_directory() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
        if (fs::path configured(xdg); configured.is_absolute()) return configured;
    }
    if (const auto home = home_directory()) return *home / ".config";
    return ".";
}

std::expected<void, std::string> make_private_directory(const fs::path& directory) {
    std::error_code error;
    if (directory.has_parent_path()) fs::create_directories(directory.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // Setting the mode at creation leaves no moment when others could enter; the parents above get
    // the default mode.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(std::system_category().message(errno));
    }
    return {};
}

std::expected<fs::path, std::string> program_path() {
    // Inside an AppImage /proc/self/exe points into the temporary mount, not at the image file, so
    // this comes first.
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') {
        return image;
    }
    std::error_code error;
    fs::path own = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    return own;
}

}  // namespace veydra::paths
