#include "support/netns.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace veydra::test {
namespace {

std::optional<ino_t> inode_of(const char* path) {
    struct stat metadata {};
    if (::stat(path, &metadata) != 0) return std::nullopt;
    return metadata.st_ino;
}

bool is_kernel_thread(const char* stat_path) {
    constexpr unsigned long kernel_thread_flag = 0x00200000;  // PF_KTHREAD
    std::ifstream stat_file(stat_path);
    std::string line;
    std::getline(stat_file, line);
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) return false;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    unsigned long flags = 0;
    return static_cast<bool>(fields >> flags) && (flags & kernel_thread_flag) != 0;
}

// PID 1's network namespace is the initial one, but reading it takes a capability
// (CAP_SYS_PTRACE) that a test usually lacks. Kernel threads always live in the initial
// namespace, so PID 2, their parent, serves instead once its flags show it is one.
std::optional<ino_t> initial_network_namespace() {
    if (const auto init = inode_of("/proc/1/ns/net")) return init;
    if (is_kernel_thread("/proc/2/stat")) return inode_of("/proc/2/ns/net");
    return std::nullopt;
}

}  // namespace

bool in_private_network_namespace() {
    const char* expected = ::getenv("VEYDRA_PRIVATE_NETNS");
    const auto own = inode_of("/proc/self/ns/net");
    const auto initial = initial_network_namespace();
    return expected != nullptr && own && initial && std::to_string(*own) == expected &&
           *own != *initial;
}

}  // namespace veydra::test
