#pragma once
// How the window's web context answers a request for one of the page's files, and the memory
// limits its web process runs under. Header only: the shell benchmark's floor that shows the
// page serves and limits it the same way.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "config.hpp"
#include "shell/page_scheme.hpp"

namespace veydra::shell {

// Answers `request` with the file `page` resolved to, whose content `content` streams
// (`length` bytes), under the page's content policy.
inline void answer_page_request(WebKitURISchemeRequest* request, const PageResolution& page,
                                GInputStream* content, gint64 length) {
    const std::string content_type(page.content_type);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(content, length);
    webkit_uri_scheme_response_set_status(response, page.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(config::content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The page stays open for weeks, its screens rebuilt at every reconnection of the box, and
// the web process's allocators keep what that frees. It gives back what it can spare (caches,
// garbage, its allocators' free pages) whenever its own heap holds more than a fifth of the
// limit, 20 MB, looking every ten seconds: a little above what the page needs once shown, so
// that what the rebuilt screens free goes back soon instead of piling up to WebKit's third of
// the limit. It is never killed for it.
inline WebKitMemoryPressureSettings* web_process_memory_pressure() {
    constexpr unsigned limit_mb = 100;
    constexpr double release_above = 0.2;  // of the limit
    constexpr double poll_seconds = 10;
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, release_above);
    webkit_memory_pressure_settings_set_poll_interval(settings, poll_seconds);
    return settings;
}

}  // namespace veydra::shell
