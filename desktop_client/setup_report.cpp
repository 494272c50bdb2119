#include "desktop_client/setup_report.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "client/agent_files.h"
#include "client/agent_settings.h"
#include "client/agent_table.h"
#include "client/codex_launcher.h"
#include "client/openclaw_settings.h"
#include "client/redaction.h"
#include "client/tool_profiles.h"
#include "desktop_client/agents.h"
#include "desktop_client/gateway.h"
#include "desktop_client/preflight.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace falvorn::desktop_client {

namespace fs = std::filesystem;

namespace {

/// One agent's findings, collected before they become a row.
struct AgentFindings {
    std::vector<std::string> missing_files;
    std::vector<std::string> unreadable;  // "{path}：{why}"
    std::vector<std::string> stale_prefixes;
    bool token_seen = false;
    std::string command_path;
    std::vector<std::string> model_overrides;  // entries of the agent's own file that replace our model
    std::string elsewhere;  // why the agent would not reach the gateway with the client's credential
};

bool file_present(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

/// Compares every secret value of an env map with the signed-in token.
void check_tokens(const client::EnvMap& values, const std::string& token, AgentFindings& findings) {
    for (const auto& [key, value] : values) {
        if (value.empty() || !client::is_secret_key(key)) {
            continue;
        }
        findings.token_seen = true;
        std::string prefix = client::token_prefix(value);
        if (value != token && std::find(findings.stale_prefixes.begin(), findings.stale_prefixes.end(),
                                        prefix) == findings.stale_prefixes.end()) {
            findings.stale_prefixes.push_back(std::move(prefix));
        }
    }
}

void check_env_file(const fs::path& path, const std::string& token, AgentFindings& findings) {
    try {
        check_tokens(client::read_env_file(path), token, findings);
    } catch (const std::exception& error) {
        findings.unreadable.push_back(path.string() + "：" + error.what());
    }
}

/// Claude Code's settings.json: only the token entries of its `env` object the client merges.
void check_claude_settings(const fs::path& path, const std::string& token, AgentFindings& findings) {
    if (!file_present(path)) {
        return;
    }
    try {
        const Json settings = platform::parse_json(platform::read_file_bytes(path));
        if (!settings.is_object() || !settings.contains("env") || !settings["env"].is_object()) {
            return;
        }
        client::EnvMap values;
        for (const char* key : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
            const auto found = settings["env"].find(key);
            if (found != settings["env"].end() && found->is_string()) {
                values[key] = found->get<std::string>();
            }
        }
        check_tokens(values, token, findings);
    } catch (const std::exception& error) {
        findings.unreadable.push_back(path.string() + "：" + error.what());
    }
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) {
            text += separator;
        }
        text += item;
    }
    return text;
}

/// The row of one agent: every problem with what to press, or what was found.
Json agent_row(const std::string& name, const std::string& card, const std::string& command,
               const AgentFindings& findings, bool signed_in) {
    std::vector<std::string> problems;
    if (!findings.missing_files.empty()) {
        problems.push_back("缺少 " + joined(findings.missing_files, "、") + "；请在 " + card +
                           " 卡片上按“配置”");
    }
    if (!findings.unreadable.empty()) {
        problems.push_back("无法读取 " + joined(findings.unreadable, "；") + "；请在 " + card +
                           " 卡片上按“配置”重写");
    }
    if (signed_in && !findings.stale_prefixes.empty()) {
        problems.push_back("文件中的 token（" + joined(findings.stale_prefixes, "、") +
                           "…）不是当前登录的 token；请在 " + card + " 卡片上按“配置”");
    }
    if (!findings.elsewhere.empty()) {
        problems.push_back(findings.elsewhere + "；请在 " + card + " 卡片上按“配置”");
    }
    if (!findings.model_overrides.empty()) {
        problems.push_back(joined(findings.model_overrides, "、") + " 会替换网关的模型；请在 " + card +
                           " 的配置文件中去掉它们");
    }
    if (findings.command_path.empty()) {
        problems.push_back("未在 PATH 中找到 " + command + "；请在 " + card +
                           " 卡片上按“安装”，装好后按“检查”");
    }
    if (!problems.empty()) {
        return Json{{"name", name}, {"status", "warn"}, {"detail", joined(problems, "；")}};
    }
    std::string detail = "文件齐全";
    if (!signed_in) {
        detail += " · 激活后核对 token";
    } else if (findings.token_seen) {
        detail += " · token 为当前登录的 token";
    }
    detail += " · " + findings.command_path;
    return Json{{"name", name}, {"status", "pass"}, {"detail", detail}};
}

void require_files(const std::vector<fs::path>& paths, AgentFindings& findings) {
    for (const fs::path& path : paths) {
        if (!file_present(path)) {
            findings.missing_files.push_back(path.string());
        }
    }
}

/// The probe's reading of the agent's files, without sending: only where the agent points and what it
/// would send count here; the other rows say what is missing.
void check_target(const std::string& tool_id, const SetupCheckInput& input, AgentFindings& findings) {
    if (!input.gateway) {
        return;
    }
    const std::optional<fs::path> home =
        input.home ? std::optional<fs::path>(*input.home) : std::optional<fs::path>();
    const std::optional<AgentProbeResult> refusal = agent_refusal(tool_id, home, *input.gateway);
    if (refusal && (refusal->status == AgentProbeStatus::not_the_gateway ||
                    refusal->status == AgentProbeStatus::foreign_credential)) {
        findings.elsewhere = refusal->error;
    }
}

std::optional<Json> codex_row(const client::AgentFiles& files, const SetupCheckInput& input) {
    const fs::path env_path = client::paths::codex_env_path(files.home);
    const fs::path state_path = client::paths::codex_state_path(files.home);
    if (!file_present(state_path) && !file_present(env_path)) {
        return std::nullopt;
    }
    AgentFindings findings;
    const fs::path config_path = files.codex_config();
    require_files({config_path, env_path}, findings);
    if (file_present(env_path)) {
        check_env_file(env_path, input.token, findings);
    }
    // Codex's own .env carries the token only when the window merged it there.
    const fs::path agent_env = files.codex_agent_env();
    if (file_present(agent_env)) {
        check_env_file(agent_env, input.token, findings);
    }
    check_target("codex_cli", input, findings);
    findings.command_path = client::locate_codex("codex", input.search_path);
    if (findings.command_path.empty()) {
        findings.command_path = find_codex_desktop_app();
    }
    return agent_row("Codex", "Codex", "codex", findings, !input.token.empty());
}

std::optional<Json> tool_row(const client::AgentEntry& agent, const client::AgentFiles& files,
                             const SetupCheckInput& input) {
    const std::string tool_id(agent.tool_id);
    const fs::path env_path = client::paths::tool_env_path(files.home, tool_id);
    const fs::path state_path = client::paths::tool_state_path(files.home, tool_id);
    if (!file_present(state_path) && !file_present(env_path)) {
        return std::nullopt;
    }
    AgentFindings findings;
    require_files({env_path, client::paths::tool_profile_path(files.home, tool_id), state_path}, findings);
    if (file_present(env_path)) {
        check_env_file(env_path, input.token, findings);
    }
    if (agent.settings_file == client::AgentSettingsFile::claude_settings) {
        check_claude_settings(files.claude_settings(), input.token, findings);
    }
    if (agent.settings_file == client::AgentSettingsFile::openclaw_config) {
        const fs::path& config = files.openclaw_config;
        if (file_present(config)) {
            try {
                findings.model_overrides =
                    client::openclaw_model_overrides(platform::read_file_bytes(config));
            } catch (const std::exception& error) {
                findings.unreadable.push_back(config.string() + "：" + error.what());
            }
        }
    }
    check_target(tool_id, input, findings);
    const std::string command(agent.command);
    const std::string name(agent.display_name);
    findings.command_path = platform::find_executable(command, input.search_path).value_or("");
    return agent_row(name, name, command, findings, !input.token.empty());
}

Json gateway_row(const SetupCheckInput& input) {
    const auto row = [](std::string_view status, std::string detail) {
        return Json{{"name", "网关"}, {"status", status}, {"detail", std::move(detail)}};
    };
    if (input.token.empty()) {
        return row("warn", "尚未激活，未检查 token；请在激活页输入激活码后按“激活并进入”");
    }
    try {
        const GatewayClient gateway(input.server_url, input.http_options);
        gateway.usage(input.token);
        return row("pass", "可连接 " + gateway.server_url() + " · token 有效（" +
                               client::token_prefix(input.token) + "…）");
    } catch (const DesktopClientError& error) {
        const int status = error.status();
        if (status == 401 || status == 403) {
            return row("fail", "网关拒绝了当前 token（" + std::string(error.what()) + "）；请按“重新激活”");
        }
        if (status != 0) {
            return row("fail", "网关可连接，但用量请求失败（" + std::string(error.what()) +
                                   "）；请稍后按“预检”重试，仍失败请联系管理员");
        }
        return row("fail",
                   "无法连接网关（" + std::string(error.what()) + "）；请检查网络和服务地址后按“预检”重试");
    } catch (const std::exception& error) {
        return row("fail",
                   "网关的回答无法使用（" + std::string(error.what()) + "）；请确认服务地址后按“预检”重试");
    }
}

}  // namespace

Json setup_checks(const SetupCheckInput& input) {
    const client::AgentFiles files = client::agent_files(input.home);
    Json rows = Json::array();
    if (auto row = codex_row(files, input)) {
        rows.push_back(std::move(*row));
    }
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        if (agent.kind != client::AgentKind::cli) {
            continue;
        }
        if (auto row = tool_row(agent, files, input)) {
            rows.push_back(std::move(*row));
        }
    }
    rows.push_back(gateway_row(input));
    return rows;
}

std::string PreflightReport::text() const {
    std::string text = format_preflight(machine);
    for (const Json& row : setup) {
        std::string status = platform::field_text(row, "status");
        std::transform(status.begin(), status.end(), status.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        text += "\n[" + status + "] " + platform::field_text(row, "name") + ": " +
                platform::field_text(row, "detail");
    }
    return text;
}

PreflightReport window_preflight(const SetupCheckInput& input, const std::string& codex_command) {
    PreflightReport report;
    report.machine = desktop_preflight(input.home, codex_command);
    report.setup = setup_checks(input);
    return report;
}

}  // namespace falvorn::desktop_client
