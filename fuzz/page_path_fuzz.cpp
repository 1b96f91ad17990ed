// The page's request paths: every answer is one of the page's files or none; a path with a
// ".." segment is refused however it is escaped or separated; any other path gets the file
// it names exactly, else the document.
//
// Input: a first line whose bytes say how to write the path in a second form (see
// rewritten()), then the path.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "shell/page_scheme.hpp"

namespace veydra::fuzz {
namespace {

using shell::PageResolution;

constexpr unsigned char content[] = "file contents";

constexpr EmbeddedFile stored(std::string_view name) {
    return {name, content, false};
}

struct Page {
    std::string_view path;
    std::string_view content_type;
};

// The document first.
constexpr std::array pages{
    Page{"/index.html", "text/html; charset=utf-8"},
    Page{"/assets/index.js", "text/javascript"},
    Page{"/assets/index.css", "text/css"},
    Page{"/assets/icon.png", "image/png"},
};

// The page's files, and the same without the document.
constexpr std::array all_files{stored(pages[0].path), stored(pages[1].path), stored(pages[2].path),
                               stored(pages[3].path)};
constexpr std::span<const EmbeddedFile> files_but_document = std::span(all_files).subspan(1);

// The page that answers a path that is not refused.
const Page& page_for(std::string_view path) {
    const auto named = std::ranges::find(pages, path, &Page::path);
    return named == pages.end() ? pages[0] : *named;
}

bool is_one_of(const EmbeddedFile& file, std::span<const EmbeddedFile> files) {
    return std::ranges::any_of(files, [&](const EmbeddedFile& f) {
        return f.name == file.name && f.bytes.data() == file.bytes.data() &&
               f.bytes.size() == file.bytes.size() && f.brotli == file.brotli;
    });
}

// Whether a path, read without escapes, has a ".." segment between slashes or backslashes.
bool has_parent_segment(std::string_view path) {
    std::string segments = "/" + std::string(path) + "/";
    std::ranges::replace(segments, '\\', '/');
    return segments.find("/../") != std::string::npos;
}

// `path` written again, each byte as its steering byte says (its value modulo 4, so '0'
// keeps it, '1' escapes it as %XX, '2' as %xx, '3' turns a slash into a backslash), and
// every '%' escaped: reading the escapes back gives `path`, some slashes as backslashes.
std::string rewritten(std::string_view path, std::string_view steering) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char byte = path[i];
        const auto way =
            steering.empty() ? 0 : static_cast<unsigned char>(steering[i % steering.size()]) % 4;
        if (way == 1 || way == 2 || byte == '%') {
            char escape[4];
            std::snprintf(escape, sizeof escape, way == 2 ? "%%%02x" : "%%%02X",
                          static_cast<unsigned char>(byte));
            out += escape;
        } else {
            out += way == 3 && byte == '/' ? '\\' : byte;
        }
    }
    return out;
}

// What holds for any path: refused with nothing, or the page it names served from `files`,
// or an error when `files` lacks it.
void check_answer(std::string_view path, std::span<const EmbeddedFile> files,
                  const PageResolution& answer) {
    if (answer.status == 403) {
        check(!answer.file, "a refused path gets no file");
        return;
    }
    const Page& page = page_for(path);
    if (!find_embedded(files, page.path)) {
        check(answer.status == 500 && !answer.file, "a missing page is an error");
        return;
    }
    check(answer.status == 200 && answer.file && is_one_of(*answer.file, files),
          "an answer is one of the page's files");
    check(answer.file->name == page.path && answer.content_type == page.content_type,
          "a path gets the page it names, else the document");
}

}  // namespace
}  // namespace veydra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veydra::fuzz;
    const auto [steering, path] = steered(as_text(data, size));
    const std::string second_form = rewritten(path, steering);
    for (const auto files :
         {std::span<const veydra::EmbeddedFile>(all_files), files_but_document}) {
        check_answer(path, files, veydra::shell::resolve_page_path(path, files));
        const auto answer = veydra::shell::resolve_page_path(second_form, files);
        check_answer(second_form, files, answer);
        check((answer.status == 403) == has_parent_segment(path),
              "refused exactly when the path has a \"..\" segment, however written");
    }
    return 0;
}
