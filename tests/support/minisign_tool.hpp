// Test helpers for signatures: files, base64, and the real minisign tool as a peer.
// VEYDRA_MINISIGN names the tool; the test program that includes this defines it.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"
#include "support/temp_dir.hpp"

namespace veydra::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string encode_base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The real minisign tool, on files in a directory of the test's own.
class MinisignTool {
  public:
    // Makes a key pair without password: <name>.pub and <name>.key.
    void generate(std::string_view name) {
        run({"-G", "-W", "-p", path(name, ".pub"), "-s", path(name, ".key")});
    }

    std::string public_key(std::string_view name) const { return read_file(path(name, ".pub")); }

    // Signs `data` with the key pair `name`; `legacy` signs the file itself instead of its
    // BLAKE2b-512 digest. Returns the signature file.
    std::string sign(std::string_view name, std::string_view data, bool legacy = false,
                     std::string_view trusted_comment = "release 1.1.0") {
        const auto file = dir_.path() / "package";
        write_file(file, data);
        std::vector<std::string> args{"-S",
                                      "-s",
                                      path(name, ".key"),
                                      "-m",
                                      file.string(),
                                      "-x",
                                      path(name, ".minisig"),
                                      "-t",
                                      std::string(trusted_comment)};
        if (legacy) args.push_back("-l");
        run(args);
        return read_file(path(name, ".minisig"));
    }

  private:
    std::string path(std::string_view name, std::string_view ext) const {
        return (dir_.path() / (std::string(name) + std::string(ext))).string();
    }

    void run(const std::vector<std::string>& args) {
        const std::vector<std::string_view> words(args.begin(), args.end());
        const auto result = process::SystemProcessRunner().run(VEYDRA_MINISIGN, words);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->succeeded()) << result->output;
    }

    TempDir dir_;
};

}  // namespace veydra::test
