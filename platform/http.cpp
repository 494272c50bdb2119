#include "platform/http.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#endif

#include "platform/curl_library.h"
#include "platform/proxy.h"
#include "platform/text.h"

namespace falvorn::platform {

namespace {

// Loads libcurl on the first call (HttpError when it cannot be loaded).
const detail::CurlLibrary& _curl() {
    return detail::curl_library();
}

std::string_view _trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { _curl().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The absolute address that `reference` (a Location value) names, seen from `base`; "" when it is not
// a URL.
std::string _resolve_reference(const std::string& base, const std::string& reference) {
    const detail::CurlLibrary& curl = _curl();
    const UrlHandle url(curl.url());
    if (!url) {
        return {};
    }
    std::string resolved;
    char* text = nullptr;
    if (curl.url_set(url.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl.url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl.url_get(url.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
        resolved = text;
    }
    curl.free_memory(text);
    return resolved;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { _curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void _append(Slist& list, const std::string& line) {
    curl_slist* grown = _curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    // The grown list starts with the old nodes, so it takes over their ownership.
    static_cast<void>(list.release());
    list.reset(grown);
}

struct Transfer;

// Requests performed together, judged in order: once one has failed, those after it are not needed.
struct Group {
    std::size_t failed_at = SIZE_MAX;
    std::vector<Transfer*> members;
    // Whether the whole response of a member is one the caller can use; none: every response is.
    std::function<bool(std::size_t index)> usable;

    void failed(std::size_t index) { failed_at = std::min(failed_at, index); }
    bool dropped(std::size_t index) const { return index > failed_at; }
};

// A connection opened ahead of a session's first request (HttpSession::preconnect). It waits here until
// libcurl asks for a socket to the very address it is connected to, and is handed over then.
class ParkedConnection {
public:
    ParkedConnection() = default;
    ParkedConnection(const ParkedConnection&) = delete;
    ParkedConnection& operator=(const ParkedConnection&) = delete;
    ~ParkedConnection() { _close(); }

    // Whether one waits. A request that comes while one is being opened waits for it a little: it is
    // further along than a new one would be. One left unused for long is closed here, at a later request.
    bool waiting() {
        std::unique_lock lock(mutex_);
        opening_done_.wait_for(lock, MAX_WAIT_FOR_OPENING, [this] { return opening_ == 0; });
        if (std::chrono::steady_clock::now() - opened_ > MAX_AGE) {
            _close();
        }
        return socket_ != CURL_SOCKET_BAD;
    }

    // Brackets an attempt to open one.
    void opening() {
        std::lock_guard lock(mutex_);
        ++opening_;
    }
    void opened() {
        {
            std::lock_guard lock(mutex_);
            --opening_;
        }
        opening_done_.notify_all();
    }

#ifndef _WIN32
    void park(curl_socket_t socket, const sockaddr* address, socklen_t length) {
        std::lock_guard lock(mutex_);
        _close();
        socket_ = socket;
        length_ = std::min<socklen_t>(length, sizeof address_);
        std::memcpy(&address_, address, length_);
        opened_ = std::chrono::steady_clock::now();
    }

    // The parked socket when it is connected to `address` and still fit to carry a request, else
    // CURL_SOCKET_BAD (a socket that is not fit is closed; one to another address keeps waiting).
    curl_socket_t take(const sockaddr* address, socklen_t length) {
        std::lock_guard lock(mutex_);
        if (socket_ == CURL_SOCKET_BAD || !_same_peer(address, length)) {
            return CURL_SOCKET_BAD;
        }
        // A server sends nothing before the request: anything readable is its close (or an error), and
        // one parked for long may be past the server's idle limit.
        pollfd state{socket_, POLLIN, 0};
        const bool stale = std::chrono::steady_clock::now() - opened_ > MAX_AGE;
        if (stale || ::poll(&state, 1, 0) != 0) {
            _close();
            return CURL_SOCKET_BAD;
        }
        return std::exchange(socket_, CURL_SOCKET_BAD);
    }
#endif

private:
    static constexpr std::chrono::seconds MAX_AGE{30};
    static constexpr std::chrono::milliseconds MAX_WAIT_FOR_OPENING{500};

    void _close() {
#ifndef _WIN32
        if (socket_ != CURL_SOCKET_BAD) {
            ::close(socket_);
        }
#endif
        socket_ = CURL_SOCKET_BAD;
    }

#ifndef _WIN32
    // Family, address and port: the rest of a socket address may differ in padding or flow labels.
    bool _same_peer(const sockaddr* address, socklen_t length) const {
        const auto* parked = reinterpret_cast<const sockaddr*>(&address_);
        if (address->sa_family != parked->sa_family) {
            return false;
        }
        if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(address);
            const auto* b = reinterpret_cast<const sockaddr_in*>(parked);
            return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
        }
        if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
            const auto* b = reinterpret_cast<const sockaddr_in6*>(parked);
            return a->sin6_port == b->sin6_port &&
                   std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
                   a->sin6_scope_id == b->sin6_scope_id;
        }
        return false;
    }

    sockaddr_storage address_{};
    socklen_t length_ = 0;
#endif
    std::chrono::steady_clock::time_point opened_{};
    int opening_ = 0;
    std::condition_variable opening_done_;
    std::mutex mutex_;
    curl_socket_t socket_ = CURL_SOCKET_BAD;
};

// State shared with the libcurl callbacks of one transfer. Exceptions must not cross libcurl's C
// frames, so a throwing callback is remembered here and rethrown after the transfer.
struct Transfer {
    CURL* handle = nullptr;
    Group* group = nullptr;  // none for a request performed alone
    std::size_t index = 0;   // its place in the group
    char error_buffer[CURL_ERROR_SIZE] = {};
    Slist resolve_list;
    Slist header_list;
    bool multiplexed = false;  // the answer came as a stream of an HTTP/2 (or later) connection
    bool judged = false;       // its whole response has been put to the group's judge
    bool added = false;        // in the multi handle
    bool ended = false;        // finished, failed or dropped
    std::exception_ptr error;  // how it ended when it has no response
    const HttpHeadCallback* on_head = nullptr;
    const HttpRequest* request = nullptr;
    const HttpBodyCallback* on_body = nullptr;
    HttpResponseHead head;
    long last_status = 0;
    std::string last_reason;
    bool head_delivered = false;
    bool in_header_block = false;  // a status line arrived and its blank line has not
    bool aborted = false;
    bool redirect_refused = false;
    bool idle_expired = false;
    std::string proxy;  // the proxy in use as it may be shown; "" when direct
    bool proxy_refused = false;
    ParkedConnection* parked = nullptr;       // the session's connection opened ahead, if any
    curl_socket_t adopted = CURL_SOCKET_BAD;  // that connection, once libcurl took it
    std::exception_ptr failure;
    // Idle clock: runs from the moment the request can be sent and restarts with every byte moved.
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::steady_clock::time_point last_activity{};
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;

    // Returns false when the caller wants the transfer stopped.
    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        _curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        head.status = last_status != 0 ? last_status : status;
        head.reason = last_status != 0 ? last_reason : std::string();
        char* url = nullptr;
        _curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
        head.final_url = url != nullptr ? url : "";
        // Over a proxy, a plain-http request gets the proxy's own 407 as its answer.
        if (!proxy.empty() && head.status == 407) {
            proxy_refused = true;
            return false;
        }
        if (group != nullptr && (head.status < 200 || head.status > 299)) {
            group->failed(index);
        }
        if (on_head != nullptr && *on_head && !(*on_head)(head)) {
            aborted = true;
            return false;
        }
        return true;
    }

    // A header block is complete. An interim answer and a redirect that will be followed are not the
    // final head; the redirect's target is judged here, before anything is sent to it. The final head
    // is judged now, not when (or whether) the first body byte arrives. False stops the transfer.
    bool end_of_header_block() {
        if (head_delivered || (last_status >= 100 && last_status < 200)) {
            return true;
        }
        const auto location = head.header("Location");
        if (request->follow_redirects && last_status >= 300 && last_status < 400 && location) {
            if (!request->redirect_allowed) {
                return true;
            }
            char* current = nullptr;
            _curl().easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &current);
            const std::string target = _resolve_reference(current != nullptr ? current : "", *location);
            if (target.empty() || !request->redirect_allowed(target)) {
                redirect_refused = true;
                return false;
            }
            return true;
        }
        return deliver_head();
    }
};

size_t _header_callback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_activity = std::chrono::steady_clock::now();
    try {
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new response (redirect hop or interim 1xx): earlier headers do not belong to it.
            transfer->head.headers.clear();
            transfer->in_header_block = true;
            transfer->multiplexed = !line.starts_with("HTTP/1.") && !line.starts_with("HTTP/0.");
            const auto space = line.find(' ');
            transfer->last_status =
                space == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
            transfer->last_reason = space == std::string_view::npos || line.size() <= space + 5
                                        ? std::string()
                                        : std::string(_trim(line.substr(space + 5)));
            return length;
        }
        if (_trim(line).empty()) {
            transfer->in_header_block = false;
            return transfer->end_of_header_block() ? length : 0;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return length;  // end of block or an obsolete folded line
        }
        transfer->head.headers.emplace_back(to_lower_ascii(_trim(line.substr(0, colon))),
                                            std::string(_trim(line.substr(colon + 1))));
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t _write_callback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (!transfer->head_delivered && !transfer->deliver_head()) {
            return CURL_WRITEFUNC_ERROR;
        }
        if (transfer->on_body != nullptr && *transfer->on_body &&
            !(*transfer->on_body)(std::string_view(data, length))) {
            transfer->aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// libcurl's low-speed limit averages over a window of several seconds, so a stream that stalls after
// some data would be noticed late; this callback measures the wait since the last byte instead.
int _progress_callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    curl_off_t pretransfer = 0;
    _curl().easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
        return 0;  // still connecting: the connect time-out applies
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != transfer->last_down || up != transfer->last_up ||
        transfer->last_activity == std::chrono::steady_clock::time_point{}) {
        transfer->last_down = down;
        transfer->last_up = up;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity >= transfer->idle_timeout) {
        transfer->idle_expired = true;
        return 1;
    }
    return 0;
}

bool _is_tls_error(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

HttpError _direct_transfer_error(CURLcode code, const Transfer& transfer, const char* error_buffer) {
    if (transfer.aborted) {
        return HttpError(HttpError::Kind::aborted, "transfer aborted by the caller");
    }
    if (transfer.redirect_refused) {
        return HttpError(HttpError::Kind::redirect, "redirect to a refused address");
    }
    if (transfer.idle_expired) {
        return HttpError(HttpError::Kind::timeout, "Operation timed out after " +
                                                       std::to_string(transfer.idle_timeout.count()) +
                                                       " milliseconds without data");
    }
    // The error buffer names the host and the reason; it never holds request headers or bodies.
    const std::string reason = error_buffer[0] != '\0' ? error_buffer : _curl().easy_strerror(code);
    long redirects = 0;
    _curl().easy_getinfo(transfer.handle, CURLINFO_REDIRECT_COUNT, &redirects);
    const bool redirecting = redirects > 0 || (transfer.last_status >= 300 && transfer.last_status < 400);
    HttpError::Kind kind = HttpError::Kind::other;
    if (code == CURLE_COULDNT_CONNECT) {
        kind = HttpError::Kind::connect;
    } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
        kind = HttpError::Kind::resolve;
    } else if (_is_tls_error(code)) {
        kind = HttpError::Kind::tls;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        kind = HttpError::Kind::timeout;
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && redirecting) {
        // The redirect protocols are limited to https when the request asks for it, so a refused
        // protocol there is a redirect away from HTTPS.
        kind = transfer.request->https_only_redirects ? HttpError::Kind::insecure_redirect
                                                      : HttpError::Kind::redirect;
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        kind = HttpError::Kind::redirect;
    } else if (code == CURLE_WEIRD_SERVER_REPLY && transfer.in_header_block) {
        // Past a readable status line, the one header libcurl rejects outright is a Content-Length it
        // cannot read (empty, negative or not a number); that line never reaches the header callback.
        kind = HttpError::Kind::invalid_length;
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
        kind = HttpError::Kind::aborted;
    }
    return HttpError(kind, reason);
}

// What went wrong, naming the proxy when the request went through one: a refused connection or an
// unknown host is then the proxy's, and so is a refused tunnel.
HttpError _transfer_error(CURLcode code, const Transfer& transfer, const char* error_buffer) {
    if (transfer.proxy.empty() || transfer.aborted || transfer.redirect_refused) {
        return _direct_transfer_error(code, transfer, error_buffer);
    }
    const std::string named = "proxy " + transfer.proxy + ": ";
    long tunnel_status = 0;
    _curl().easy_getinfo(transfer.handle, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    const long refusal = transfer.proxy_refused ? 407 : tunnel_status >= 300 ? tunnel_status : 0;
    if (refusal != 0) {
        return HttpError(
            HttpError::Kind::proxy,
            named + (refusal == 407 ? "authentication required (HTTP 407)"
                                    : "refused the connection (HTTP " + std::to_string(refusal) + ")"));
    }
    if (code == CURLE_PROXY) {
        return HttpError(HttpError::Kind::proxy,
                         named + _direct_transfer_error(code, transfer, error_buffer).what());
    }
    const HttpError direct = _direct_transfer_error(code, transfer, error_buffer);
    return HttpError(direct.kind(), named + direct.what());
}

void _check(CURLcode code) {
    if (code != CURLE_OK) {
        throw HttpError(HttpError::Kind::other,
                        std::string("cannot set up the request: ") + _curl().easy_strerror(code));
    }
}

// The proxy is decided here for every request, so libcurl's own reading of the environment never
// decides. Loopback and no_proxy hosts stay direct also on a redirect (libcurl copies both texts).
void _set_proxy(CURL* curl, const HttpRequest& request, Transfer& transfer) {
    const Environment env = current_environment();
    const std::string proxy = proxy_for(request.url, request.options.proxy, env);
    const std::string no_proxy = no_proxy_list(env);
    _check(_curl().easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()));
    _check(_curl().easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str()));
    transfer.proxy = proxy.empty() ? std::string() : redact_proxy(proxy);
}

long _whole_seconds_up(std::chrono::milliseconds duration) {
    return static_cast<long>((duration.count() + 999) / 1000);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;  // libcurl would read only up to the NUL: another address
    }
    const detail::CurlLibrary& curl = _curl();
    const UrlHandle url(curl.url());
    if (!url || curl.url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    const auto part = [&curl, &url](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl.url_get(url.get(), which, &value, 0) == CURLUE_OK && value != nullptr) {
            out = value;
        }
        curl.free_memory(value);
        return out;
    };
    return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_USER),    part(CURLUPART_PASSWORD),
                    part(CURLUPART_HOST),   part(CURLUPART_PORT),    part(CURLUPART_PATH),
                    part(CURLUPART_QUERY),  part(CURLUPART_FRAGMENT)};
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignore_case_ascii(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// Puts a member's whole response to the group's judge, once.
void _judge(Group& group, Transfer& member) {
    if (member.judged) {
        return;
    }
    member.judged = true;
    bool usable = true;
    try {
        usable = !group.usable || group.usable(member.index);
    } catch (...) {
        usable = false;  // a judge that throws cannot say the answer is usable
    }
    if (!usable) {
        group.failed(member.index);
    }
}

// A request of a group goes out only when no request before it has failed. Over HTTP/1.1 the group
// waits for its one connection, so an earlier request that has its answer's head here has its whole
// answer too, and is judged now, before the next one is sent.
int _prereq_callback(void* user, char*, char*, int, int) {
    const auto* transfer = static_cast<const Transfer*>(user);
    Group& group = *transfer->group;
    for (std::size_t earlier = 0; earlier < transfer->index; ++earlier) {
        Transfer& member = *group.members[earlier];
        if (member.head_delivered && !member.multiplexed) {
            _judge(group, member);
        }
    }
    return group.dropped(transfer->index) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

#ifndef _WIN32
// libcurl asks for a socket to the address it chose: the connection opened ahead when it goes there.
curl_socket_t _open_socket_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const curl_socket_t parked = transfer->parked->take(&address->addr, address->addrlen);
        if (parked != CURL_SOCKET_BAD) {
            transfer->adopted = parked;
            return parked;
        }
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

// Asked right after the socket is opened. Once only: a later socket of the transfer may get the
// same number after this one is closed.
int _socket_options_callback(void* user, curl_socket_t socket, curlsocktype) {
    auto* transfer = static_cast<Transfer*>(user);
    if (socket != transfer->adopted) {
        return CURL_SOCKOPT_OK;
    }
    transfer->adopted = CURL_SOCKET_BAD;
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}
#endif

// Points the transfer's handle at its request. The options point into `transfer` and its request,
// which must outlive the transfer.
void _set_up(Transfer& transfer) {
    const detail::CurlLibrary& library = _curl();
    const HttpRequest& request = *transfer.request;
    CURL* curl = transfer.handle;

    _check(library.easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_buffer));
    _check(library.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    _check(library.easy_setopt(curl, CURLOPT_URL, request.url.c_str()));
    _check(library.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    _check(library.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L));
    _check(library.easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects));
    _check(library.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                               request.https_only_redirects ? "https" : "http,https"));
    if (request.connect_timeout.count() > 0) {
        _check(library.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                   static_cast<long>(request.connect_timeout.count())));
    }
    if (request.idle_timeout.count() > 0) {
        // Less than one byte per second over the idle span counts as a stalled wait for data; the
        // progress callback enforces the same limit without libcurl's averaging delay.
        _check(library.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
        _check(library.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, _whole_seconds_up(request.idle_timeout)));
        transfer.idle_timeout = request.idle_timeout;
        _check(library.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, _progress_callback));
        _check(library.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer));
        _check(library.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
    }
    if (request.options.ca_bundle) {
        _check(library.easy_setopt(curl, CURLOPT_CAINFO, request.options.ca_bundle->c_str()));
        _check(library.easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    }
    _set_proxy(curl, request, transfer);
    for (const auto& entry : request.options.resolve) {
        _append(transfer.resolve_list, entry);
    }
    if (transfer.resolve_list) {
        _check(library.easy_setopt(curl, CURLOPT_RESOLVE, transfer.resolve_list.get()));
    }
#ifndef _WIN32
    if (transfer.parked != nullptr && transfer.parked->waiting()) {
        _check(library.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, _open_socket_callback));
        _check(library.easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer));
        _check(library.easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, _socket_options_callback));
        _check(library.easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer));
    }
#endif

    // Method and body. POST keeps libcurl's own method switch on 301/302/303; other methods are
    // sent as written.
    const std::string& method = request.method;
    if (request.body) {
        _check(library.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(request.body->size())));
        _check(library.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data()));
        if (method != "POST") {
            _check(library.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()));
        }
    } else if (method == "HEAD") {
        _check(library.easy_setopt(curl, CURLOPT_NOBODY, 1L));
    } else if (method == "GET") {
        _check(library.easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    } else {
        _check(library.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }

    // Headers as given; libcurl's own additions that the caller did not ask for are removed.
    Slist& headers = transfer.header_list;
    bool has_expect = false;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        has_expect = has_expect || equals_ignore_case_ascii(name, "Expect");
        has_content_type = has_content_type || equals_ignore_case_ascii(name, "Content-Type");
        // "Name;" is libcurl's spelling of a header with an empty value.
        _append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    const bool has_accept =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const auto& header) { return equals_ignore_case_ascii(header.first, "Accept"); });
    if (!has_expect) {
        _append(headers, "Expect:");
    }
    if (!has_accept) {
        _append(headers, "Accept:");
    }
    if (request.body && !has_content_type) {
        _append(headers, "Content-Type:");
    }
    _check(library.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));

    _check(library.easy_setopt(curl, CURLOPT_HEADERFUNCTION, _header_callback));
    _check(library.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer));
    _check(library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, _write_callback));
    _check(library.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer));

    if (transfer.group != nullptr) {
        // Wait for a connection being opened to say whether it multiplexes instead of opening another.
        _check(library.easy_setopt(curl, CURLOPT_PIPEWAIT, 1L));
        _check(library.easy_setopt(curl, CURLOPT_PREREQFUNCTION, _prereq_callback));
        _check(library.easy_setopt(curl, CURLOPT_PREREQDATA, &transfer));
    }
}

void _check_multi(CURLMcode code) {
    if (code != CURLM_OK) {
        throw HttpError(HttpError::Kind::other,
                        std::string("cannot run the HTTP transfers: ") + _curl().multi_strerror(code));
    }
}

// Settles how a transfer that libcurl has finished with ended, while its handle still holds the
// transfer's information.
void _conclude(Transfer& transfer, CURLcode code) {
    transfer.ended = true;
    if (transfer.group != nullptr && transfer.group->dropped(transfer.index)) {
        transfer.error = std::make_exception_ptr(
            HttpError(HttpError::Kind::aborted, "dropped after an earlier request failed"));
    } else if (transfer.failure) {
        transfer.error = transfer.failure;
    } else if (code != CURLE_OK) {
        transfer.error = std::make_exception_ptr(_transfer_error(code, transfer, transfer.error_buffer));
    } else if (!transfer.head_delivered && !transfer.deliver_head()) {
        transfer.error = std::make_exception_ptr(_transfer_error(CURLE_OK, transfer, transfer.error_buffer));
    }
    if (transfer.group == nullptr) {
        return;
    }
    if (transfer.error) {
        transfer.group->failed(transfer.index);
    } else {
        _judge(*transfer.group, transfer);
    }
}

}  // namespace

// A multi handle and the transfer handles that ran in it. The multi handle holds the open connections,
// so the requests that borrow one lane after another reuse them; one thread at a time uses a lane.
class HttpSession::Lane {
public:
    Lane() : multi_(_curl().multi_init()) {
        if (multi_ == nullptr) {
            throw HttpError(HttpError::Kind::other, "cannot create an HTTP transfer");
        }
        _check_multi(_curl().multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX));
    }
    ~Lane() {
        _curl().multi_cleanup(multi_);
        for (CURL* handle : idle_) {
            _curl().easy_cleanup(handle);
        }
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Performs the transfers until each has ended. With a group, one connection per server carries
    // them all: at once where it multiplexes, else one after the other in their order.
    void run(std::vector<std::unique_ptr<Transfer>>& transfers) {
        const detail::CurlLibrary& library = _curl();
        const bool grouped = transfers.size() > 1;
        // Whichever way this returns, no handle stays in the multi handle and each comes back reset.
        struct Cleanup {
            Lane& lane;
            std::vector<std::unique_ptr<Transfer>>& transfers;
            bool grouped;
            ~Cleanup() {
                for (auto& transfer : transfers) {
                    if (transfer->added) {
                        _curl().multi_remove_handle(lane.multi_, transfer->handle);
                    }
                    if (transfer->handle != nullptr) {
                        lane.give_back(transfer->handle);
                        transfer->handle = nullptr;
                    }
                }
                if (grouped) {
                    _curl().multi_setopt(lane.multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
                }
            }
        } cleanup{*this, transfers, grouped};

        for (auto& transfer : transfers) {
            transfer->handle = take();
            _set_up(*transfer);
        }
        if (grouped) {
            // Over HTTP/1.1 a later request waits for the connection instead of opening a second one.
            _check_multi(library.multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L));
        }
        for (auto& transfer : transfers) {
            _check_multi(library.multi_add_handle(multi_, transfer->handle));
            transfer->added = true;
        }

        std::size_t ended = 0;
        while (ended < transfers.size()) {
            int running = 0;
            _check_multi(library.multi_perform(multi_, &running));
            int left = 0;
            while (CURLMsg* message = library.multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                for (auto& transfer : transfers) {
                    if (transfer->handle == message->easy_handle && !transfer->ended) {
                        const CURLcode code = message->data.result;
                        _conclude(*transfer, code);
                        library.multi_remove_handle(multi_, transfer->handle);
                        transfer->added = false;
                        ++ended;
                        break;
                    }
                }
            }
            // A request still under way after an earlier one failed is not needed any more.
            for (auto& transfer : transfers) {
                if (!transfer->ended && transfer->group != nullptr &&
                    transfer->group->dropped(transfer->index)) {
                    library.multi_remove_handle(multi_, transfer->handle);
                    transfer->added = false;
                    _conclude(*transfer, CURLE_ABORTED_BY_CALLBACK);
                    ++ended;
                }
            }
            if (ended < transfers.size()) {
                // libcurl wakes earlier when one of its timers is due.
                _check_multi(library.multi_poll(multi_, nullptr, 0, 1000, nullptr));
            }
        }
    }

private:
    static constexpr std::size_t MAX_IDLE_TRANSFER_HANDLES = 4;

    CURL* take() {
        if (!idle_.empty()) {
            CURL* handle = idle_.back();
            idle_.pop_back();
            return handle;
        }
        CURL* handle = _curl().easy_init();
        if (handle == nullptr) {
            throw HttpError(HttpError::Kind::other, "cannot create an HTTP transfer");
        }
        return handle;
    }

    // The handle's options point into the finished request's frame: they are cleared first. The
    // connections stay with the multi handle.
    void give_back(CURL* handle) {
        _curl().easy_reset(handle);
        if (idle_.size() < MAX_IDLE_TRANSFER_HANDLES) {
            idle_.push_back(handle);
        } else {
            _curl().easy_cleanup(handle);
        }
    }

    CURLM* multi_;
    std::vector<CURL*> idle_;
};

// Idle lanes, most recently used last: its connections are the ones most likely still open.
struct HttpSession::Lanes {
    std::mutex mutex;
    std::vector<std::unique_ptr<Lane>> idle;
    ParkedConnection parked;

    std::unique_ptr<Lane> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                std::unique_ptr<Lane> lane = std::move(idle.back());
                idle.pop_back();
                return lane;
            }
        }
        return std::make_unique<Lane>();
    }

    void give_back(std::unique_ptr<Lane> lane) {
        std::lock_guard lock(mutex);
        if (idle.size() < MAX_IDLE_HANDLES) {
            idle.push_back(std::move(lane));
        }
    }

    // On a lane of `pool`, handed back however the run ends; without a pool, on a lane of their own.
    static void run(Lanes* pool, std::vector<std::unique_ptr<Transfer>>& transfers) {
        if (pool == nullptr) {
            Lane().run(transfers);
            return;
        }
        for (auto& transfer : transfers) {
            transfer->parked = &pool->parked;
        }
        const auto give_back = [pool](Lane* used) { pool->give_back(std::unique_ptr<Lane>(used)); };
        const std::unique_ptr<Lane, decltype(give_back)> lane(pool->take().release(), give_back);
        lane->run(transfers);
    }
};

HttpSession::HttpSession() : lanes_(std::make_unique<Lanes>()) {}

// A session that never made a request holds no lane and never loaded libcurl.
HttpSession::~HttpSession() = default;

#ifndef _WIN32
namespace {

std::string _without_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// The address a resolve entry ("host:port:address[,address...]") gives `host` and `port`, else "".
std::string _resolved_by_entry(const std::vector<std::string>& entries, const std::string& host,
                               const std::string& port) {
    for (const std::string& entry : entries) {
        const std::size_t first = entry.find(':');
        const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
        if (second == std::string::npos || !equals_ignore_case_ascii(entry.substr(0, first), host) ||
            entry.substr(first + 1, second - first - 1) != port) {
            continue;
        }
        const std::string addresses = entry.substr(second + 1);
        return _without_brackets(addresses.substr(0, addresses.find(',')));
    }
    return {};
}

// A connected non-blocking socket to one of `addresses`, tried in order within `deadline`; -1 when none.
int _connect_first(const addrinfo* addresses, std::chrono::steady_clock::time_point deadline,
                   const addrinfo** connected) {
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        const int socket = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (socket < 0) {
            continue;
        }
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
        bool open = ::connect(socket, address->ai_addr, address->ai_addrlen) == 0;
        if (!open && errno == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd state{socket, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            open = left.count() > 0 && ::poll(&state, 1, static_cast<int>(left.count())) == 1 &&
                   ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        if (open) {
            *connected = address;
            return socket;
        }
        ::close(socket);
    }
    return -1;
}

}  // namespace
#endif

void HttpSession::preconnect(const std::string& url, const HttpOptions& options,
                             std::chrono::milliseconds timeout) noexcept {
#ifndef _WIN32
    try {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::optional<UrlParts> parts = parse_url(url);
        if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
            return;
        }
        // Through a proxy the connection goes to the proxy, and what it does there is the request's.
        if (!proxy_for(url, options.proxy, current_environment()).empty()) {
            return;
        }
        // From here a request waits a little for this connection (not for the proxy lookup above, which
        // may run a PAC script).
        ParkedConnection& parked = lanes_->parked;
        parked.opening();
        const struct Opened {
            ParkedConnection& parked;
            ~Opened() { parked.opened(); }
        } opened{parked};
        const std::string port = !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "80";
        const std::string host = _without_brackets(parts->host);
        const std::string given = _resolved_by_entry(options.resolve, host, port);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV | (given.empty() ? 0 : AI_NUMERICHOST);
        addrinfo* found = nullptr;
        if (::getaddrinfo(given.empty() ? host.c_str() : given.c_str(), port.c_str(), &hints, &found) != 0) {
            return;
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
        const addrinfo* connected = nullptr;
        const int socket = _connect_first(addresses.get(), deadline, &connected);
        if (socket >= 0) {
            parked.park(socket, connected->ai_addr, connected->ai_addrlen);
        }
    } catch (...) {
        // The request connects as usual and reports what goes wrong.
    }
#else
    // Not on Windows yet: the request connects as usual.
    (void)url;
    (void)options;
    (void)timeout;
#endif
}

HttpResponseHead http_stream(const HttpRequest& request, const HttpHeadCallback& on_head,
                             const HttpBodyCallback& on_body, HttpSession* session) {
    std::vector<std::unique_ptr<Transfer>> transfers;
    auto& transfer = *transfers.emplace_back(std::make_unique<Transfer>());
    transfer.on_head = &on_head;
    transfer.request = &request;
    transfer.on_body = &on_body;
    HttpSession::Lanes::run(session != nullptr ? session->lanes_.get() : nullptr, transfers);
    if (transfer.error) {
        std::rethrow_exception(transfer.error);
    }
    return transfer.head;
}

HttpResponse http_fetch(const HttpRequest& request, HttpSession* session) {
    HttpResponse response;
    response.head = http_stream(
        request, HttpHeadCallback{},
        [&response](std::string_view block) {
            response.body.append(block);
            return true;
        },
        session);
    return response;
}

std::vector<HttpOutcome> http_fetch_all(const std::vector<HttpRequest>& requests, HttpSession* session,
                                        const HttpUsable& usable) {
    std::vector<HttpOutcome> outcomes(requests.size());
    if (requests.empty()) {
        return outcomes;
    }
    const HttpHeadCallback no_head;
    std::vector<HttpBodyCallback> collectors;
    collectors.reserve(requests.size());
    Group group;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        collectors.emplace_back([&outcomes, i](std::string_view block) {
            outcomes[i].response.body.append(block);
            return true;
        });
        auto& transfer = *transfers.emplace_back(std::make_unique<Transfer>());
        transfer.on_head = &no_head;
        transfer.request = &requests[i];
        transfer.on_body = &collectors[i];
        if (requests.size() > 1) {
            transfer.group = &group;
            transfer.index = i;
            group.members.push_back(&transfer);
        }
    }
    if (usable) {
        group.usable = [&](std::size_t index) {
            HttpResponse response;
            response.head = transfers[index]->head;
            response.body = outcomes[index].response.body;
            return usable(index, response);
        };
    }
    HttpSession::Lanes::run(session != nullptr ? session->lanes_.get() : nullptr, transfers);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (transfers[i]->error) {
            outcomes[i].error = transfers[i]->error;
            outcomes[i].response = {};
        } else {
            outcomes[i].response.head = transfers[i]->head;
        }
    }
    return outcomes;
}

void http_warm_up() noexcept {
    try {
        detail::curl_library();
    } catch (...) {
        // The request opens it again and reports why it cannot.
    }
}

std::string_view http_standard_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view text) {
        for (const char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~') {
                out += c;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                const auto byte = static_cast<unsigned char>(c);
                out += HEX[byte >> 4];
                out += HEX[byte & 0x0F];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out += '&';
        }
        encode(out, key);
        out += '=';
        encode(out, value);
    }
    return out;
}

}  // namespace falvorn::platform
