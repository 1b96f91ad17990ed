// What the kill switch's tests share: a configuration directory of each test's own, where the
// lock file lands, and the lock file's content as a process writes it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace veydra::killswitch::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ostringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

inline std::string boot_id() {
    std::string id;
    std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
    return id;
}

// A lock file's content naming `pid` in the boot `boot`.
inline std::string lock_content(int pid, const std::string& boot = boot_id()) {
    return "active\npid=" + std::to_string(pid) + "\nboot=" + boot + "\n";
}

// What this process writes into the lock file.
inline std::string own_lock_content() {
    return lock_content(::getpid());
}

// A process that has ended and been collected, whose number is not in use for a while.
inline int ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// XDG_CONFIG_HOME points at a fresh directory for the life of the test.
class WithLockDirectory : public testing::Test {
  protected:
    const std::filesystem::path& config() const { return config_.path(); }
    std::filesystem::path lock_file() const { return config() / "veydra" / "kill-switch.lock"; }

    // Writes `content` at the lock file's path, as a program that is gone may have left it.
    void leave_lock_file(const std::string& content) const {
        std::filesystem::create_directories(lock_file().parent_path());
        std::ofstream(lock_file()) << content;
    }

  private:
    veydra::test::TempDir config_;
    veydra::test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().native()};
};

}  // namespace veydra::killswitch::test
