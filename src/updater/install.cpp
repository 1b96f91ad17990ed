#include "updater/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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

// What decides whether a program can run here, as its ELF header states it.
struct Machine {
    unsigned char word_size;   // EI_CLASS
    unsigned char byte_order;  // EI_DATA
    std::uint16_t processor;   // e_machine
    bool operator==(const Machine&) const = default;
};

// The machine of an ELF executable (a position-independent one is a shared object); none
// for any other file.
std::optional<Machine> machine_of(std::string_view file) {
    if (file.size() < EI_NIDENT || !file.starts_with(std::string_view(ELFMAG, SELFMAG))) {
        return std::nullopt;
    }
    const auto ident = [&](std::size_t index) { return static_cast<unsigned char>(file[index]); };
    const std::size_t header_size = ident(EI_CLASS) == ELFCLASS64   ? sizeof(Elf64_Ehdr)
                                    : ident(EI_CLASS) == ELFCLASS32 ? sizeof(Elf32_Ehdr)
                                                                    : 0;
    const bool little = ident(EI_DATA) == ELFDATA2LSB;
    if (header_size == 0 || file.size() < header_size ||
        (!little && ident(EI_DATA) != ELFDATA2MSB)) {
        return std::nullopt;
    }
    // e_type and e_machine come right after e_ident, in both word sizes.
    const auto half = [&](std::size_t offset) {
        std::uint16_t value = 0;
        std::memcpy(&value, file.data() + offset, sizeof value);
        return little == (std::endian::native == std::endian::little) ? value
                                                                      : std::byteswap(value);
    };
    const auto type = half(offsetof(Elf64_Ehdr, e_type));
    if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
    return Machine{ident(EI_CLASS), ident(EI_DATA), half(offsetof(Elf64_Ehdr, e_machine))};
}

// The running program's own header says what this machine runs, whatever the build.
std::expected<Machine, std::string> this_machine() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string header(sizeof(Elf64_Ehdr), '\0');
    self.read(header.data(), static_cast<std::streamsize>(header.size()));
    header.resize(static_cast<std::size_t>(self.gcount()));
    if (const auto machine = machine_of(header)) return *machine;
    return std::unexpected(std::string("cannot read this program's own ELF header"));
}

std::string processor_name(std::uint16_t processor) {
    struct Name {
        std::uint16_t processor;
        std::string_view name;
    };
    static constexpr Name names[] = {
        {EM_X86_64, "x86_64"},   {EM_386, "i386"},
        {EM_AARCH64, "aarch64"}, {EM_ARM, "arm"},
        {EM_RISCV, "riscv"},     {EM_PPC64, "ppc64"},
        {EM_PPC, "ppc"},         {EM_S390, "s390"},
        {EM_MIPS, "mips"},       {EM_LOONGARCH, "loongarch"},
    };
    const auto found = std::ranges::find(names, processor, &Name::processor);
    if (found == std::ranges::end(names)) return fmt::format("ELF machine {}", processor);
    return std::string(found->name);
}

// A machine as told beside another: its processor, and what else sets them apart.
std::string describe(const Machine& machine, const Machine& other) {
    std::string text = processor_name(machine.processor);
    if (machine.word_size != other.word_size) {
        text += machine.word_size == ELFCLASS64 ? " 64-bit" : " 32-bit";
    }
    if (machine.byte_order != other.byte_order) {
        text += machine.byte_order == ELFDATA2MSB ? " big-endian" : " little-endian";
    }
    return text;
}

// A package signed for another machine would otherwise leave nothing that starts.
std::expected<void, std::string> runs_here(std::string_view package) {
    const auto here = this_machine();
    if (!here) return std::unexpected(here.error());
    const auto machine = machine_of(package);
    if (!machine) {
        return std::unexpected(
            std::string("the update is not a program for this machine (not an ELF executable)"));
    }
    if (*machine != *here) {
        return std::unexpected(
            fmt::format("the update is not a program for this machine ({}, this is {})",
                        describe(*machine, *here), describe(*here, *machine)));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> install(const fs::path& program, std::string_view package) {
    const auto failed = [&program](const std::string& why) {
        return std::unexpected(
            fmt::format("cannot install the update over {}: {}", program.string(), why));
    };
    if (auto runs = runs_here(package); !runs) return failed(runs.error());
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
