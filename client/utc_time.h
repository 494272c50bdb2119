#pragma once

#include <chrono>
#include <string>

// The two UTC time forms of the managed files: the compact stamp in backup names and the ISO time in
// state files. Both are UTC whatever the local zone.
namespace falvorn::client::detail {

/// Compact UTC stamp "%Y%m%dT%H%M%SZ", e.g. 20250102T030405Z.
std::string _timestamp();
std::string _timestamp(std::chrono::system_clock::time_point when);

}  // namespace falvorn::client::detail

namespace falvorn::client {

/// ISO UTC time "YYYY-MM-DDTHH:MM:SS.ffffffZ"; the fraction is left out when the microseconds are 0.
std::string iso_utc_now();
std::string iso_utc(std::chrono::system_clock::time_point when);

}  // namespace falvorn::client
