/*
 * Loads the system libcurl at run time with dlopen and fills a CurlLibrary table of function
 * pointers through dlsym. The HTTP layer can therefore call libcurl without linking against it.
 * curl_library keeps a single table in a function-local static, loading the library and running
 * curl_global_init on first use. load_curl_library only opens and resolves, without initialising,
 * and takes any file name.
 */
#include "platform/curl_library.h"

#include <dlfcn.h>

#include "platform/http.h"

namespace falvorn::platform::detail {

namespace {

// The versioned name: the unversioned one exists only where libcurl's development files are installed.
#ifdef __APPLE__
constexpr const char* CURL_FILE_NAME = "libcurl.4.dylib";
#else
constexpr const char* CURL_FILE_NAME = "libcurl.so.4";
#endif

// Each table field's decltype type is the type the address is cast to, so the field's declaration
// fixes the signature used to call the symbol.
template <typename Function>
void _resolve(void* library, const std::string& file_name, const char* symbol, Function& function) {
    void* address = ::dlsym(library, symbol);
    if (address == nullptr) {
        throw HttpError(HttpError::Kind::other,
                        "HTTP library " + file_name + " has no function " + std::string(symbol));
    }
    function = reinterpret_cast<Function>(address);
}

}  // namespace

CurlLibrary load_curl_library(const std::string& file_name) {
    // Never closed: libcurl and the TLS library keep process-wide state once initialised.
    void* library = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // The loader's reason names the file and what is wrong with it.
        const char* reason = ::dlerror();
        throw HttpError(HttpError::Kind::other, "cannot load the HTTP library: " +
                                                    std::string(reason != nullptr ? reason : file_name));
    }
    CurlLibrary curl;
    // A missing symbol throws partway through, leaving the library opened; callers get no
    // partially filled table.
    _resolve(library, file_name, "curl_global_init", curl.global_init);
    _resolve(library, file_name, "curl_easy_init", curl.easy_init);
    _resolve(library, file_name, "curl_easy_cleanup", curl.easy_cleanup);
    _resolve(library, file_name, "curl_easy_reset", curl.easy_reset);
    _resolve(library, file_name, "curl_easy_setopt", curl.easy_setopt);
    _resolve(library, file_name, "curl_easy_getinfo", curl.easy_getinfo);
    _resolve(library, file_name, "curl_easy_strerror", curl.easy_strerror);
    _resolve(library, file_name, "curl_multi_init", curl.multi_init);
    _resolve(library, file_name, "curl_multi_cleanup", curl.multi_cleanup);
    _resolve(library, file_name, "curl_multi_setopt", curl.multi_setopt);
    _resolve(library, file_name, "curl_multi_add_handle", curl.multi_add_handle);
    _resolve(library, file_name, "curl_multi_remove_handle", curl.multi_remove_handle);
    _resolve(library, file_name, "curl_multi_perform", curl.multi_perform);
    _resolve(library, file_name, "curl_multi_poll", curl.multi_poll);
    _resolve(library, file_name, "curl_multi_info_read", curl.multi_info_read);
    _resolve(library, file_name, "curl_multi_strerror", curl.multi_strerror);
    _resolve(library, file_name, "curl_slist_append", curl.slist_append);
    _resolve(library, file_name, "curl_slist_free_all", curl.slist_free_all);
    _resolve(library, file_name, "curl_url", curl.url);
    _resolve(library, file_name, "curl_url_cleanup", curl.url_cleanup);
    _resolve(library, file_name, "curl_url_set", curl.url_set);
    _resolve(library, file_name, "curl_url_get", curl.url_get);
    _resolve(library, file_name, "curl_free", curl.free_memory);
    return curl;
}

const CurlLibrary& curl_library() {
    // A failed load throws out of the initialiser, so the next call tries again.
    static const CurlLibrary curl = [] {
        CurlLibrary loaded = load_curl_library(CURL_FILE_NAME);
        // Initialisation runs before the table is stored, so no caller ever sees a loaded but
        // uninitialised library.
        loaded.global_init(CURL_GLOBAL_DEFAULT);
        return loaded;
    }();
    return curl;
}

}  // namespace falvorn::platform::detail
