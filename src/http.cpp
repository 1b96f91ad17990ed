#include "http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace veydra::http {

// The connection pool: a curl share handle holding the connection cache and the DNS cache.
// curl calls lock and unlock around every use of a shared cache, from whichever thread is
// running a transfer; one mutex per kind of shared data keeps them independent.
struct Client::Pool {
    Options options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
        static_cast<Pool*>(pool)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* pool) {
        static_cast<Pool*>(pool)->locks[data].unlock();
    }
};

namespace {

constexpr long connect_limit_ms = 3000;
// Keep-alive probes after 10 s of quiet, then every 5 s: the kernel gives up on a peer that
// is gone after its default nine unanswered probes.
constexpr long keepalive_idle_s = 10;
constexpr long keepalive_interval_s = 5;

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// One running transfer, as the curl callbacks see it.
struct Transfer {
    CURL* easy;
    const StreamHandler& handler;
    bool follows_redirects = false;
    Head head{};
    // The current head's Location, which curl follows when the request follows redirects.
    std::string location{};
    bool head_complete = false;
    bool stopped = false;
    // When the server last sent a byte, and whether it stayed silent past the idle limit.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    bool silent = false;
    // Why a callback failed, when one threw.
    std::optional<std::string> failure{};

    // curl goes on to the address of any 3xx response with a non-empty Location.
    bool is_followed_redirect(long status) const {
        return follows_redirects && status >= 300 && status < 400 && !location.empty();
    }

    // The byte count curl expects back: anything else aborts the transfer.
    std::size_t follow(Flow flow, std::size_t length) {
        stopped = flow == Flow::stop;
        return stopped ? 0 : length;
    }

    // Runs a handler's callback; an exception aborts the transfer instead of unwinding
    // through curl, which cannot pass one.
    template <class Callback>
    std::size_t follow_safely(Callback&& callback, std::size_t length) noexcept {
        try {
            return follow(callback(), length);
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        return 0;
    }
};

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// curl hands over the head line by line, a blank line ending it. The end of the head is
// tracked here rather than guessed later, so that a failure can be placed before or after it.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_byte = std::chrono::steady_clock::now();
    if (transfer.head_complete) return length;  // trailers after a chunked body
    const std::string_view line(data, length);
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;  // interim; the real head follows
        // A redirect that curl follows: the head at its address answers.
        if (transfer.is_followed_redirect(status)) return length;
        transfer.head.status = static_cast<int>(status);
        transfer.head_complete = true;
        return transfer.follow_safely([&] { return transfer.handler.on_head(transfer.head); },
                                      length);
    }
    if (line.starts_with("HTTP/")) {
        transfer.head = {};  // a new head begins
        transfer.location.clear();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const auto name = line.substr(0, colon);
    const auto value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-type")) {
        transfer.head.content_type = value;
    } else if (equals_ignoring_case(name, "location")) {
        transfer.location = value;
    } else if (equals_ignoring_case(name, "content-length")) {
        std::uint64_t announced = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), announced);
        if (error == std::errc{} && end == value.data() + value.size()) {
            transfer.head.content_length = announced;
        }
    }
    return length;
}

std::size_t on_body_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.last_byte = std::chrono::steady_clock::now();
    return transfer.follow_safely(
        [&] { return transfer.handler.on_chunk(std::string_view(data, length)); }, length);
}

HeaderList header_list(const Request& request) {
    curl_slist* list = nullptr;
    const auto add = [&](const std::string& line) {
        if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
    };
    for (const auto& header : request.headers)
        add(fmt::format("{}: {}", header.name, header.value));
    if (request.method == Method::post) {
        if (request.body) add("Content-Type: " + request.body->content_type);
        add("Expect:");  // no "100-continue" round trip before the body
    }
    return HeaderList(list);
}

void configure(CURL* easy, const Request& request, const Client::Options& options, CURLSH* share,
               const curl_slist* headers, Transfer& transfer, char* error_buffer) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // many threads run transfers
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepalive_idle_s);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepalive_interval_s);
    if (request.time_limit) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
    }
    // Straight to the host, whatever http_proxy, HTTPS_PROXY or ALL_PROXY say.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_bundle.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.method == Method::post) {
        const std::string_view body = request.body ? request.body->bytes : std::string_view();
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_chunk);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
}

// How long one wait for network activity may last: a second, or less when the idle limit
// runs out sooner.
int wait_ms(const std::optional<std::chrono::milliseconds>& idle_limit, const Transfer& transfer) {
    constexpr std::chrono::milliseconds longest{1000};
    if (!idle_limit) return static_cast<int>(longest.count());
    const auto left = *idle_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - transfer.last_byte);
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), longest).count());
}

// Only a request that asks for it follows redirects, and then only to HTTPS addresses.
void configure_redirects(CURL* easy, Redirects redirects) {
    if (redirects == Redirects::not_followed) return;  // curl's default
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

// curl's description of a failure, except for a refused redirect, which curl words as a
// protocol it lacks or a count: ours names the address or the limit.
std::string failure_text(const Transfer& transfer, CURLcode result, const char* error_buffer) {
    if (transfer.follows_redirects && result == CURLE_TOO_MANY_REDIRECTS) {
        return fmt::format("the server redirected more than {} times", max_redirects);
    }
    if (transfer.follows_redirects && result == CURLE_UNSUPPORTED_PROTOCOL &&
        !transfer.location.empty()) {
        return fmt::format("the server redirected to a non-HTTPS address: {}", transfer.location);
    }
    return error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
}

bool was_connected(CURL* easy) {
    curl_off_t connect_time = 0;
    return curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
           connect_time > 0;
}

// Runs the transfer on this thread. A stop request wakes the wait for network activity, so
// the transfer ends at once even when the peer sends nothing.
CURLcode perform(CURL* easy, const Request& request, std::stop_token stop, Transfer& transfer) {
    const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    const std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
    CURLcode result = CURLE_OK;
    for (int running = 1; running != 0;) {
        if (stop.stop_requested()) {
            transfer.stopped = true;
            break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
            (running != 0 &&
             curl_multi_poll(multi.get(), nullptr, 0, wait_ms(request.idle_limit, transfer),
                             nullptr) != CURLM_OK)) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running != 0 && request.idle_limit &&
            std::chrono::steady_clock::now() - transfer.last_byte >= *request.idle_limit) {
            transfer.silent = true;
            break;
        }
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

Client::Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::expected<Client, std::string> Client::create(Options options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(curl_easy_strerror(global));
    auto pool = std::make_shared<Pool>();
    pool->options = std::move(options);
    pool->share = curl_share_init();
    if (pool->share == nullptr) return std::unexpected("cannot create the connection pool");
    CURLSHcode result = CURLSHE_OK;
    const auto set = [&](CURLSHoption option, auto value) {
        if (result == CURLSHE_OK) result = curl_share_setopt(pool->share, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &Pool::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    set(CURLSHOPT_USERDATA, pool.get());
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (result != CURLSHE_OK) return std::unexpected(curl_share_strerror(result));
    return Client(std::move(pool));
}

std::expected<StreamEnd, Error> Client::stream(const Request& request,
                                               const StreamHandler& handler) const {
    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return std::unexpected(Error{Stage::before_response, "cannot start a transfer"});
    Transfer transfer{.easy = easy.get(),
                      .handler = handler,
                      .follows_redirects = request.redirects != Redirects::not_followed};
    const HeaderList headers = header_list(request);
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    configure(easy.get(), request, pool_->options, pool_->share, headers.get(), transfer,
              error_buffer.data());
    configure_redirects(easy.get(), request.redirects);
    const CURLcode result = perform(easy.get(), request, handler.stop, transfer);
    const Stage stage = transfer.head_complete ? Stage::reading_body : Stage::before_response;
    if (transfer.failure) return std::unexpected(Error{stage, *transfer.failure});
    if (transfer.stopped) return StreamEnd::stopped;
    if (transfer.silent) {
        return std::unexpected(Error{.stage = stage,
                                     .message = fmt::format("the server sent nothing for {} ms",
                                                            request.idle_limit->count()),
                                     .timed_out = true});
    }
    if (result == CURLE_OK) return StreamEnd::end_of_stream;
    return std::unexpected(
        Error{.stage = stage,
              .message = failure_text(transfer, result, error_buffer.data()),
              .timed_out = result == CURLE_OPERATION_TIMEDOUT && was_connected(easy.get())});
}

std::expected<Response, Error> Client::send(const Request& request) const {
    Response response;
    bool too_large = false;
    const auto refuse = [&] {
        too_large = true;
        return Flow::stop;
    };
    const StreamHandler collect{
        .on_head =
            [&](const Head& head) {
                response.status = head.status;
                response.content_type = head.content_type;
                return head.content_length > max_body_bytes ? refuse() : Flow::proceed;
            },
        .on_chunk =
            [&](std::string_view chunk) {
                if (chunk.size() > max_body_bytes - response.body.size()) return refuse();
                response.body.append(chunk);
                return Flow::proceed;
            },
    };
    const auto ended = stream(request, collect);
    if (!ended) return std::unexpected(ended.error());
    if (too_large) {
        return std::unexpected(Error{
            Stage::reading_body, fmt::format("the reply is larger than {} bytes", max_body_bytes)});
    }
    return response;
}

std::string_view reason_phrase(int status) {
    struct Phrase {
        int status;
        std::string_view text;
    };
    static constexpr std::array<Phrase, 62> phrases{{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    }};
    const auto found = std::ranges::find(phrases, status, &Phrase::status);
    return found == phrases.end() ? std::string_view() : found->text;
}

std::string status_text(int status) {
    const std::string_view phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace veydra::http
