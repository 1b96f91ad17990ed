// veydra-stand-in-pkexec PROGRAM ARG...
//
// Plays pkexec and the user's answer to its prompt, for tests and demos that run the program
// as a normal user. scripts/as-user installs it set-user-ID root, as "pkexec", in a directory
// of its own in the build tree that only root can write to; the file "answer" there says what
// the user answers:
//   allow          the helper runs as root (also when there is no such file)
//   allow-after N  the same once N seconds have passed, as a person typing a password takes
//                  time: the program must stay responsive meanwhile
//   dismiss        exit 126, as when the user closes the prompt
//   refuse         exit 127, as when authentication fails or no agent answers
// Like pkexec under the helper's polkit action, it runs nothing but the installed helper's
// path (here: the build's helper in its place), and anything else ends in 127, as does an
// answer it does not know.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int dismissed = 126;
constexpr int not_authorized = 127;

struct Answer {
    std::string word = "allow";
    int delay_seconds = 0;
};

Answer answer() {
    std::ifstream file(fs::read_symlink("/proc/self/exe").parent_path() / "answer");
    Answer said;
    if (!(file >> said.word) || said.word != "allow-after") return said;
    if (!(file >> said.delay_seconds) || said.delay_seconds < 0) return {.word = "unreadable"};
    said.word = "allow";
    return said;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != VEYDRA_FIREWALL_HELPER) {
        std::fprintf(stderr, "stand-in pkexec: no action for this program\n");
        return not_authorized;
    }
    const Answer said = answer();
    if (said.word == "dismiss") return dismissed;
    if (said.word != "allow") return not_authorized;
    std::this_thread::sleep_for(std::chrono::seconds(said.delay_seconds));
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::perror("stand-in pkexec");
        return not_authorized;
    }
    std::vector<char*> args{const_cast<char*>(VEYDRA_FIREWALL_HELPER_BIN)};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    ::execve(args[0], args.data(), no_environment);
    std::perror("stand-in pkexec");
    return not_authorized;
}
