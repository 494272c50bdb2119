#include "platform/curl_library.h"

namespace falvorn::platform::detail {

// Windows builds link libcurl itself; the table only gives the HTTP layer one way to call it.
const CurlLibrary& curl_library() {
    static const CurlLibrary curl = [] {
        CurlLibrary linked{&::curl_global_init,    &::curl_easy_init,     &::curl_easy_cleanup,
                           &::curl_easy_reset,     &::curl_easy_setopt,   &::curl_easy_getinfo,
                           &::curl_easy_perform,   &::curl_easy_strerror, &::curl_slist_append,
                           &::curl_slist_free_all, &::curl_url,           &::curl_url_cleanup,
                           &::curl_url_set,        &::curl_url_get,       &::curl_free};
        linked.global_init(CURL_GLOBAL_DEFAULT);
        return linked;
    }();
    return curl;
}

}  // namespace falvorn::platform::detail
