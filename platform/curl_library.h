#pragma once

// The libcurl functions the HTTP layer calls, reached through one table. The window and the tools
// start without mapping libcurl (and the TLS, HTTP/2 and name-lookup libraries it pulls in); the
// first request loads it. Only platform/http uses this header.

#include <string>

#include <curl/curl.h>

namespace falvorn::platform::detail {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free_memory = nullptr;
};

/// The system's libcurl, loaded and initialised by the first call from any thread; every later call
/// returns the same table. Throws HttpError (kind other) when the library cannot be loaded, and tries
/// again on the next call.
const CurlLibrary& curl_library();

#ifndef _WIN32
/// Opens the shared library `file_name` and resolves every function of the table, without
/// initialising it. Throws HttpError (kind other) naming the library, and the function when one is
/// missing. The library stays loaded for the life of the process.
CurlLibrary load_curl_library(const std::string& file_name);
#endif

}  // namespace falvorn::platform::detail
