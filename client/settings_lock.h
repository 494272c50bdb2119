#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/files.h"

// One lock per home covers the record of merged agent settings and the agents' files it describes:
// a configure or a removal reads the record, writes it and writes the files while holding it, so two
// runs at once (two tools, the window and a tool, two tasks of the window) never interleave.
namespace falvorn::client {

/// How long a run waits for another run on the same home before it gives up.
inline constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{5000};

/// Holds the home's settings lock until it is destroyed (or the process ends, however it ends).
class SettingsLock {
public:
    explicit SettingsLock(platform::FileHandle held) : held_(std::move(held)) {}

private:
    platform::FileHandle held_;
};

/// Takes the settings lock of `home` (the user's home when none; the lock is the home directory's
/// own, so nothing is created for it), waiting up to `wait` while another run holds it. Throws
/// AgentSettingsError naming the home when it is still held after that.
SettingsLock lock_agent_settings(const std::optional<std::string>& home,
                                 std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);

}  // namespace falvorn::client
