#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/process.h"

namespace falvorn::platform {

/// Whether `host` (as in a URL; IPv6 in brackets or not) is this machine: localhost and its
/// subdomains, 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);

/// Whether the no_proxy-style `list` exempts `url`. Entries are separated by commas or blanks: "*" (all),
/// a host or domain with or without a leading "." (its subdomains match too), an IP address or an IPv4
/// network such as 10.0.0.0/8, each optionally with ":port" (then only that port matches).
bool no_proxy_matches(const UrlParts& url, std::string_view list);

/// The environment's proxy for `url` (https_proxy, HTTPS_PROXY for https; http_proxy for http; then
/// all_proxy, ALL_PROXY), or "" when none is set or no_proxy / NO_PROXY exempts the address.
std::string environment_proxy(const UrlParts& url, const Environment& env);

/// The proxy for `url`, "" for a direct connection: loopback and no_proxy addresses always go direct;
/// otherwise the user's choice, where "system" asks the platform and falls back to the environment.
std::string proxy_for(const std::string& url, const ProxyPolicy& policy, const Environment& env);

/// The addresses that never go through a proxy, as one no_proxy value: loopback, then the environment's
/// no_proxy (or NO_PROXY) entries.
std::string no_proxy_list(const Environment& env);

/// What a program the client starts gets so that it reaches the network as the client did: HTTPS_PROXY
/// (the client's `proxy`) and NO_PROXY (no_proxy_list). Nothing when the client went direct or when
/// `env` (the user's) already names a proxy of its own.
Environment child_proxy_environment(const std::string& proxy, const Environment& env);

/// `proxy` as it may be shown or logged: scheme, host and port, no user or password.
std::string redact_proxy(std::string_view proxy);

/// The manual setting as one proxy URL, with the password inserted (percent-encoded) after the user.
std::string manual_proxy_url(const ProxySetting& setting);

}  // namespace falvorn::platform
