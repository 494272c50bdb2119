/*
 * Resolves each agent's folder for one home: a given non-empty home wins, then the agent's own
 * environment variable, then the user's home. agent_files gathers the resolved home and the Codex,
 * Claude and OpenClaw paths in one struct. Its overloads supply this process's environment, or
 * turn a path home into text.
 */
#include "client/agent_files.h"

#include "client/openclaw_settings.h"
#include "platform/path_text.h"
#include "platform/paths.h"

namespace falvorn::client {

namespace fs = std::filesystem;

namespace {

fs::path env_dir(const std::optional<std::string>& home, const platform::Environment& env, const char* name,
                 const char* below_home) {
    // An empty home string counts as no home, so resolution falls through to the variable.
    if (home && !home->empty()) {
        return platform::resolve_home(home) / below_home;
    }
    // A variable that is set but empty is treated as unset; a relative value is made absolute
    // against the current working directory.
    const auto found = env.find(name);
    if (found == env.end() || found->second.empty()) {
        return platform::resolve_home(std::nullopt) / below_home;
    }
    // UTF-8 from the environment: a plain std::string would be read in the ANSI code page on Windows.
    return fs::absolute(platform::path_from_utf8(found->second)).make_preferred();
}

}  // namespace

fs::path codex_home_dir(const std::optional<std::string>& home, const platform::Environment& env) {
    return env_dir(home, env, "CODEX_HOME", ".codex");
}

fs::path claude_config_dir(const std::optional<std::string>& home, const platform::Environment& env) {
    return env_dir(home, env, "CLAUDE_CONFIG_DIR", ".claude");
}

AgentFiles agent_files(const std::optional<std::string>& home, const platform::Environment& env) {
    return AgentFiles{.home = platform::resolve_home(home),
                      .codex_home = codex_home_dir(home, env),
                      .claude_config = claude_config_dir(home, env),
                      .openclaw_state = openclaw_state_dir(home, env),
                      .openclaw_config = openclaw_config_path(home, env)};
}

AgentFiles agent_files(const std::optional<std::string>& home) {
    return agent_files(home, platform::current_environment());
}

AgentFiles agent_files_at(const std::optional<fs::path>& home) {
    // An empty path becomes an empty string, which env_dir treats as no home.
    return agent_files(home ? std::optional(home->string()) : std::nullopt);
}

}  // namespace falvorn::client
