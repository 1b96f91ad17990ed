#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "descriptor.hpp"

extern char** environ;

namespace veydra::process {
namespace {

std::string os_error_text(int error) {
    return std::system_category().message(error);
}

// The child's set-up, carried out between fork and exec by posix_spawn.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard output goes to `output_fd`, standard input and error to /dev/null. The
    // output is duplicated first, so that a pipe that landed on descriptor 0 or 2 survives.
    // The tool starts with no blocked signals and SIGPIPE at its default: this program's
    // worker threads and network libraries may have changed either.
    int prepare(int output_fd) {
        sigset_t no_signals;
        sigset_t pipe_signal;
        sigemptyset(&no_signals);
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        for (const int error : {
                 posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO),
                 posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                  0),
                 posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY,
                                                  0),
                 posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                 posix_spawnattr_setsigmask(&attributes_, &no_signals),
                 posix_spawnattr_setsigdefault(&attributes_, &pipe_signal),
             }) {
            if (error != 0) return error;
        }
        return 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::string read_all(int fd) {
    std::string output;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return output;
        }
    }
}

std::expected<int, std::string> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
    return status;
}

}  // namespace

std::expected<ProcessResult, std::string> SystemProcessRunner::run(
    std::string_view program, std::span<const std::string_view> args) const {
    std::vector<std::string> words{std::string(program)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Both ends close on exec, so a tool started by another thread meanwhile cannot hold
    // this pipe open; the child's standard output is a plain duplicate.
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);

    SpawnSetup setup;
    if (const int error = setup.prepare(write_end.get()); error != 0) {
        return std::unexpected(os_error_text(error));
    }
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), environ);
    write_end.close();
    if (error != 0) return std::unexpected(os_error_text(error));

    std::string output = read_all(read_end.get());
    const auto status = wait_for(pid);
    if (!status) return std::unexpected(status.error());
    std::optional<int> exit_code;
    if (WIFEXITED(*status)) exit_code = WEXITSTATUS(*status);
    return ProcessResult{.exit_code = exit_code, .output = std::move(output)};
}

}  // namespace veydra::process
