// The new version the self-update test installs: a program for this machine that notes how it
// was started, beside itself: its open descriptors in "descriptors", then its arguments, one
// per line, in "started". When a file "exec" beside it names a program, it then becomes that
// program with the same arguments, as an update of the real program would run.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each open descriptor and what it is ("3 -> socket:[1234]"), read before any file is opened
// here.
std::string descriptors() {
    std::ostringstream listing;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        listing << entry.path().filename().string() << " -> " << target.string() << "\n";
    }
    return listing.str();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string open = descriptors();
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
    std::ofstream(beside / "descriptors") << open;
    {
        std::ofstream started(beside / "started.part");
        for (int i = 0; i < argc; ++i) started << argv[i] << "\n";
    }
    fs::rename(beside / "started.part", beside / "started");
    std::string program;
    if (std::ifstream then(beside / "exec"); then && std::getline(then, program)) {
        execv(program.c_str(), argv);
        return 127;
    }
    return 0;
}
