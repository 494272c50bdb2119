#include "client/settings_lock.h"

#include <filesystem>
#include <thread>

#include "client/agent_settings.h"
#include "platform/paths.h"

namespace falvorn::client {

namespace fs = std::filesystem;

SettingsLock lock_agent_settings(const std::optional<std::string>& home, std::chrono::milliseconds wait) {
    const fs::path home_dir = platform::resolve_home(home);
    // A home named for the first time is made, as the writers would make it anyway.
    fs::create_directories(home_dir);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polled rather than a blocking lock: a run stuck elsewhere must not hold its followers forever.
    for (;;) {
        if (platform::FileHandle held = platform::try_lock_directory(home_dir)) {
            return SettingsLock(std::move(held));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw AgentSettingsError("another configuration of " + home_dir.string() +
                                     " is still running; nothing was changed, try again when it has ended");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace falvorn::client
