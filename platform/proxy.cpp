#include "platform/proxy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace falvorn::platform {

namespace {

// 127.0.0.1 is written out for programs that read no network notation.
constexpr std::string_view LOOPBACK_NO_PROXY = "localhost,127.0.0.1,127.0.0.0/8,::1";

// The first of the variables that is set to something.
std::string _first_set(const Environment& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto found = env.find(name);
        if (found != env.end() && !found->second.empty()) {
            return found->second;
        }
    }
    return {};
}

std::string_view _without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::optional<std::uint32_t> _ipv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        std::uint32_t part = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
            part = part * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || part > 255) {
            return std::nullopt;
        }
        address = (address << 8) | part;
        text.remove_prefix(digits);
        ++parts;
        if (parts < 4) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    return address;
}

// ::1 in any of its spellings (groups of zeros written out or folded into "::").
bool _is_ipv6_loopback(std::string_view host) {
    if (host.find(':') == std::string_view::npos || host.empty() || host.back() == ':') {
        return false;
    }
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = host.find(':', start);
        groups.push_back(host.substr(start, colon == std::string_view::npos ? host.npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (groups.size() > 8 || (groups.size() < 8 && host.find("::") == std::string_view::npos)) {
        return false;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        if (group.size() > 4) {
            return false;
        }
        unsigned value = 0;
        for (const char c : group) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        if (value != (i + 1 == groups.size() ? 1U : 0U)) {
            return false;
        }
    }
    return true;
}

std::string _default_port(std::string_view scheme) {
    return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

// One no_proxy entry against a host (lower case, no brackets) and its port.
bool _entry_matches(std::string_view entry, const std::string& host, const std::string& port) {
    std::string_view name = entry;
    std::string_view entry_port;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        if (name.size() > close + 1 && name[close + 1] == ':') {
            entry_port = name.substr(close + 2);
        }
        name = name.substr(1, close - 1);
    } else if (const std::size_t colon = name.find(':');
               colon != std::string_view::npos && name.find(':', colon + 1) == std::string_view::npos) {
        entry_port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) {
        return false;
    }
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        const auto network = _ipv4(name.substr(0, slash));
        const auto address = _ipv4(host);
        const std::string bits_text(name.substr(slash + 1));
        if (!network || !address || bits_text.empty() || bits_text.size() > 2 ||
            bits_text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const int bits = std::stoi(bits_text);
        if (bits > 32) {
            return false;
        }
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (*network & mask) == (*address & mask);
    }
    while (name.starts_with('.') || name.starts_with("*.")) {
        name.remove_prefix(name.starts_with('.') ? 1 : 2);
    }
    if (name.empty()) {
        return false;
    }
    return host == name ||
           (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

void _percent_encode(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
}

// A proxy written without a scheme is an HTTP proxy, as libcurl and the agents read it.
std::string _with_scheme(std::string_view proxy) {
    return proxy.find("://") == std::string_view::npos ? "http://" + std::string(proxy) : std::string(proxy);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string name = to_lower_ascii(_without_brackets(host));
    if (name == "localhost" || name.ends_with(".localhost") || name == "localhost.") {
        return true;
    }
    if (const auto address = _ipv4(name)) {
        return (*address >> 24) == 127;
    }
    return _is_ipv6_loopback(name);
}

bool no_proxy_matches(const UrlParts& url, std::string_view list) {
    const std::string host = to_lower_ascii(_without_brackets(url.host));
    const std::string port = url.port.empty() ? _default_port(url.scheme) : url.port;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = list.find_first_of(", \t", start);
        const std::string entry =
            to_lower_ascii(list.substr(start, end == std::string_view::npos ? list.npos : end - start));
        start = end == std::string_view::npos ? list.size() : end + 1;
        if (entry == "*") {
            return true;
        }
        if (!entry.empty() && _entry_matches(entry, host, port)) {
            return true;
        }
    }
    return false;
}

std::string environment_proxy(const UrlParts& url, const Environment& env) {
    if (no_proxy_matches(url, _first_set(env, {"no_proxy", "NO_PROXY"}))) {
        return {};
    }
    // Upper-case HTTP_PROXY is left alone, as libcurl does: a CGI program gets it from a request header.
    std::string proxy = url.scheme == "https"  ? _first_set(env, {"https_proxy", "HTTPS_PROXY"})
                        : url.scheme == "http" ? _first_set(env, {"http_proxy"})
                                               : std::string();
    return proxy.empty() ? _first_set(env, {"all_proxy", "ALL_PROXY"}) : proxy;
}

std::string proxy_for(const std::string& url, const ProxyPolicy& policy, const Environment& env) {
    const auto parts = parse_url(url);
    if (!parts || is_loopback_host(parts->host) ||
        no_proxy_matches(*parts, _first_set(env, {"no_proxy", "NO_PROXY"}))) {
        return {};
    }
    const ProxySetting setting = policy.setting ? policy.setting() : ProxySetting{};
    switch (setting.mode) {
        case ProxyMode::none:
            return {};
        case ProxyMode::manual:
            return setting.address.empty() ? std::string() : manual_proxy_url(setting);
        case ProxyMode::system:
            break;
    }
    if (policy.system) {
        std::string proxy = policy.system(url);
        if (!proxy.empty()) {
            return proxy;
        }
    }
    return environment_proxy(*parts, env);
}

std::string no_proxy_list(const Environment& env) {
    const std::string user = _first_set(env, {"no_proxy", "NO_PROXY"});
    std::string list(LOOPBACK_NO_PROXY);
    std::size_t start = 0;
    while (start < user.size()) {
        const std::size_t end = user.find_first_of(", \t", start);
        const std::string entry = user.substr(start, end == std::string::npos ? user.npos : end - start);
        start = end == std::string::npos ? user.size() : end + 1;
        if (entry == "*") {
            return "*";
        }
        if (!entry.empty()) {
            list += "," + entry;
        }
    }
    return list;
}

Environment child_proxy_environment(const std::string& proxy, const Environment& env) {
    if (proxy.empty() || !_first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).empty()) {
        return {};
    }
    return {{"HTTPS_PROXY", proxy}, {"NO_PROXY", no_proxy_list(env)}};
}

std::string redact_proxy(std::string_view proxy) {
    const std::string full = _with_scheme(proxy);
    const std::size_t authority_start = full.find("://") + 3;
    const std::size_t authority_end = full.find_first_of("/?#", authority_start);
    std::string_view authority = std::string_view(full).substr(
        authority_start,
        authority_end == std::string::npos ? std::string::npos : authority_end - authority_start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return full.substr(0, authority_start) + std::string(authority);
}

std::string manual_proxy_url(const ProxySetting& setting) {
    std::string url = _with_scheme(setting.address);
    if (setting.password.empty()) {
        return url;
    }
    const std::size_t authority_start = url.find("://") + 3;
    const std::size_t authority_end = url.find_first_of("/?#", authority_start);
    const std::size_t at = url.rfind('@', authority_end == std::string::npos ? url.npos : authority_end);
    if (at == std::string::npos || at < authority_start) {
        return url;  // a password without a user has nobody to authenticate
    }
    if (url.find(':', authority_start) < at) {
        return url;  // the address carries its own password
    }
    std::string encoded = ":";
    _percent_encode(encoded, setting.password);
    url.insert(at, encoded);
    return url;
}

}  // namespace falvorn::platform
