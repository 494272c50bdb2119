/*
 * Fills a table of function pointers with the libcurl functions linked into the program and starts
 * libcurl's global state. The table is built on the first call, and every later call returns that
 * same table.
 */
#include "platform/curl_library.h"

namespace falvorn::platform::detail {

// Windows builds link libcurl itself; the table only gives the HTTP layer one way to call it.
const CurlLibrary& curl_library() {
    // A function-local static is initialised once, even with concurrent first callers, so the
    // lambda and with it curl_global_init run exactly once per process.
    static const CurlLibrary curl = [] {
        CurlLibrary linked;
        linked.global_init = &::curl_global_init;
        linked.easy_init = &::curl_easy_init;
        linked.easy_cleanup = &::curl_easy_cleanup;
        linked.easy_reset = &::curl_easy_reset;
        linked.easy_setopt = &::curl_easy_setopt;
        linked.easy_getinfo = &::curl_easy_getinfo;
        linked.easy_strerror = &::curl_easy_strerror;
        linked.multi_init = &::curl_multi_init;
        linked.multi_cleanup = &::curl_multi_cleanup;
        linked.multi_setopt = &::curl_multi_setopt;
        linked.multi_add_handle = &::curl_multi_add_handle;
        linked.multi_remove_handle = &::curl_multi_remove_handle;
        linked.multi_perform = &::curl_multi_perform;
        linked.multi_poll = &::curl_multi_poll;
        linked.multi_info_read = &::curl_multi_info_read;
        linked.multi_strerror = &::curl_multi_strerror;
        linked.slist_append = &::curl_slist_append;
        linked.slist_free_all = &::curl_slist_free_all;
        linked.url = &::curl_url;
        linked.url_cleanup = &::curl_url_cleanup;
        linked.url_set = &::curl_url_set;
        linked.url_get = &::curl_url_get;
        linked.free_memory = &::curl_free;
        // The global init runs inside the initialiser, so it has happened before any caller can
        // reach an easy or multi function through the table.
        linked.global_init(CURL_GLOBAL_DEFAULT);
        return linked;
    }();
    return curl;
}

}  // namespace falvorn::platform::detail
