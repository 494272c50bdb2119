#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/agent_settings.h"
#include "platform/json_text.h"
#include "platform/process.h"

// OpenClaw's own files: its openclaw.json (JSON5) receives a provider of the client's and the default
// model, its .env the gateway token under a name of the client's. OpenClaw's config refers to the token
// by that name, so OpenClaw reaches the gateway however it is started, and no variable OpenClaw's other
// features read (an OpenAI key among them) carries the gateway's token anywhere else.
namespace falvorn::client {

/// The variable in OpenClaw's .env that holds the gateway token.
inline constexpr std::string_view OPENCLAW_TOKEN_KEY = "FALVORN_API_KEY";

/// The provider id the client owns in models.providers.
inline constexpr std::string_view OPENCLAW_PROVIDER_ID = "falvorn";

/// The provider's wire protocol: the gateway's chat endpoint.
inline constexpr std::string_view OPENCLAW_PROVIDER_API = "openai-completions";

/// OpenClaw's state folder, where it loads its .env from: `home`/.openclaw when a home is given, else
/// $OPENCLAW_STATE_DIR, else the folder of $OPENCLAW_CONFIG_PATH, else the user's home/.openclaw.
std::filesystem::path openclaw_state_dir(const std::optional<std::string>& home,
                                         const platform::Environment& env);

/// OpenClaw's configuration: `home`/.openclaw/openclaw.json when a home is given, else
/// $OPENCLAW_CONFIG_PATH, else openclaw.json in $OPENCLAW_STATE_DIR or the user's home/.openclaw.
std::filesystem::path openclaw_config_path(const std::optional<std::string>& home,
                                           const platform::Environment& env);

/// The gateway's values for OpenClaw.
struct OpenClawGateway {
    std::string base_url;  ///< the OpenAI-compatible base address, e.g. https://gw/v1
    std::string model;
};

/// The merged configuration and what the user's file holds that can take the model away from ours.
struct OpenClawMerge {
    SettingsMerge merge;
    /// Entries that override agents.defaults.model, by their dotted names ("agents.entries.main.model",
    /// "agents.defaults.modelPolicy.allow").
    std::vector<std::string> overrides;
};

/// `existing` (openclaw.json; none when absent) with `models.providers.falvorn` and
/// `agents.defaults.model` set, every other byte kept; `record` is this file's record from an earlier
/// merge (null when none). Throws AgentSettingsError naming `path` for a text that is not JSON5, not an
/// object, holds `$include` or a key twice on the way to an owned entry, or holds something other than
/// an object there; also for gateway values OpenClaw would read as a variable reference.
OpenClawMerge merge_openclaw_config_text(const std::optional<std::string>& existing,
                                         const OpenClawGateway& gateway, const platform::Json& record,
                                         const std::filesystem::path& path);

/// Takes the merge recorded in `record` back out of `existing`: a replaced entry gets its bytes back, an
/// added one goes with the separator it came with; an entry the user changed since stays and is named.
SettingsRemoval remove_openclaw_config_text(std::string_view existing, const platform::Json& record,
                                            const std::filesystem::path& path);

/// The entries of an openclaw.json text that override the default model (see OpenClawMerge); none for
/// a text that is not JSON5.
std::vector<std::string> openclaw_model_overrides(std::string_view text);

/// A planned change of both of OpenClaw's files, with their records as they were, to put back.
struct OpenClawChanges {
    SettingsChange config;
    SettingsChange env;
    platform::Json config_record_before;  ///< null when the record did not name the file
    platform::Json env_record_before;
    std::vector<std::string> overrides;
};

/// Plans the merge into openclaw.json and the token in OpenClaw's .env. Throws AgentSettingsError for a
/// file that cannot be merged; nothing is written then.
OpenClawChanges compose_openclaw_settings(const std::optional<std::string>& home,
                                          const platform::Environment& env, const OpenClawGateway& gateway,
                                          std::string_view token);

/// Plans taking the client's entries back out of both files (no change for a file that is absent).
OpenClawChanges compose_openclaw_settings_removal(const std::optional<std::string>& home,
                                                  const platform::Environment& env);

/// How long OpenClaw's own validation may take before it counts as failed.
inline constexpr std::chrono::seconds OPENCLAW_VALIDATE_TIMEOUT{120};

/// Writes both files. Then, when `openclaw` is found on the search path (`search_path`, or the
/// process's), runs its `config validate --json` on what was written; when OpenClaw refuses it, both
/// files and the record are put back as they were and AgentSettingsError says what OpenClaw reported.
/// Returns whether the validation ran.
bool apply_openclaw_settings(const OpenClawChanges& changes,
                             const std::optional<std::string>& search_path = std::nullopt);

}  // namespace falvorn::client
