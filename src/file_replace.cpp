/*
 * Replaces a file through a temporary one: write, set the mode, sync, close, rename. The first
 * failing step sets the result, which skips the later ones except the close, and the temporary
 * file is then unlinked.
 */
#include "file_replace.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veydra {
namespace {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

std::expected<void, std::string> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        // A signal interrupted the call before anything was written; the same bytes are tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(os_error_text(errno));
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode) {
    // The same directory keeps both names on one filesystem, which rename needs. A target "a.json"
    // gives ".a.json." plus six characters that mkostemp fills in.
    std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto result = write_all(fd, content);
    // The sync comes before the rename, or a crash could leave the target's name on incomplete
    // content.
    if (result && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
        result = std::unexpected(os_error_text(errno));
    }
    if (::close(fd) != 0 && result) result = std::unexpected(os_error_text(errno));
    if (result && ::rename(temporary.c_str(), target.c_str()) != 0) {
        result = std::unexpected(os_error_text(errno));
    }
    if (!result) {
        ::unlink(temporary.c_str());
        return result;
    }
    // The rename itself reaches the disk with the directory.
    if (const int directory =
            ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return {};
}

}  // namespace veydra
