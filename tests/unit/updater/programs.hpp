// Update packages for the updater's tests: a real program of this machine, and the same file
// with its ELF header saying it was built for another.
#pragma once

#include <elf.h>
#include <sys/utsname.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/minisign_tool.hpp"

namespace veydra::test {

// A small program of this machine, as the distribution built it.
inline std::string program_of_this_machine() {
    return read_file("/bin/true");
}

// `program` with `bytes` written at `offset`: a header field changed, the rest as it was.
inline std::string patched(std::string program, std::size_t offset, std::string_view bytes) {
    return program.replace(offset, bytes.size(), bytes);
}

// A processor field, least significant byte first as in this machine's programs.
inline std::string little_endian_half(std::uint16_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

// This machine's processor as uname and the updater's refusals name it.
inline std::string this_machine_name() {
    utsname names{};
    ::uname(&names);
    return names.machine;
}

// Another processor than this one: aarch64, or x86_64 on an aarch64 machine.
struct OtherMachine {
    std::uint16_t processor;
    std::string_view name;
};

inline OtherMachine other_machine() {
    return this_machine_name() == "aarch64" ? OtherMachine{EM_X86_64, "x86_64"}
                                            : OtherMachine{EM_AARCH64, "aarch64"};
}

// This machine's program as built for the other machine: a signed package of the wrong
// architecture.
inline std::string program_of_other_machine() {
    return patched(program_of_this_machine(), offsetof(Elf64_Ehdr, e_machine),
                   little_endian_half(other_machine().processor));
}

}  // namespace veydra::test
