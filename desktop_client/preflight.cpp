#include "desktop_client/preflight.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "client/codex_launcher.h"
#include "client/tool_runner.h"
#include "platform/json_text.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace {

Json check(std::string_view name, std::string_view status, const std::string& detail) {
    return Json{{"name", name}, {"status", status}, {"detail", detail}};
}

bool contains(const Json& list, std::string_view item) {
    return std::any_of(list.begin(), list.end(), [&](const Json& entry) {
        return entry.is_string() && entry.get<std::string>() == item;
    });
}

}  // namespace

std::string packaging_target_for(const std::string& system, const std::string& /*machine*/) {
    if (system == "Darwin") {
        return "macOS .app built with the application packager, separate arm64 and x86_64 builds";
    }
    if (system == "Windows") {
        return "Windows .exe built with the application packager, Windows 10/11 x64 baseline";
    }
    if (system == "Linux") {
        return "Linux AppImage or tarball, secondary support";
    }
    return "unsupported";
}

Json desktop_preflight(const std::optional<std::string>& home, const std::string& codex_command) {
    const platform::SystemFacts facts = platform::system_facts();
    const bool supported = facts.system == "Darwin" || facts.system == "Windows" || facts.system == "Linux";
    const std::string packaging_target = packaging_target_for(facts.system, facts.machine);
    const Json codex = client::inspect_codex(home, codex_command).to_dict();

    const std::string command_path = codex.at("codex_command_path").get<std::string>();
    const Json& missing = codex.at("missing");
    Json checks = Json::array({
        check("操作系统", supported ? "pass" : "fail",
              facts.system + " " + facts.release + " " + facts.machine),
        check("发行目标", packaging_target == "unsupported" ? "fail" : "pass", packaging_target),
        check("Codex 命令", command_path.empty() ? "warn" : "pass",
              command_path.empty() ? "未在 PATH 中找到 codex" : command_path),
        check("Codex 配置", contains(missing, "codex_config") ? "warn" : "pass",
              codex.at("config_path").get<std::string>()),
        check("Gateway env", contains(missing, "codex_env") ? "warn" : "pass",
              codex.at("env_path").get<std::string>()),
        check("配置状态", codex.at("configured").get<bool>() ? "pass" : "warn",
              codex.at("state_path").get<std::string>()),
    });
    Json warnings = Json::array();
    for (const Json& item : checks) {
        if (item.at("status") != "pass") {
            warnings.push_back(item.at("name"));
        }
    }

    return Json{
        {"ok", supported},
        {"ready", codex.at("ready")},
        {"system", facts.system},
        {"release", facts.release},
        {"machine", facts.machine},
        {"runtime_version", facts.runtime_version},
        {"packaging_target", packaging_target},
        {"checks", std::move(checks)},
        {"warnings", std::move(warnings)},
        {"codex", Json{{"ready", codex.at("ready")},
                       {"configured", codex.at("configured")},
                       {"missing", missing},
                       {"token_prefix", codex.at("token_prefix")},
                       {"base_url", codex.at("base_url")},
                       {"model", codex.at("model")}}},
    };
}

std::string format_preflight(const Json& result) {
    std::vector<std::string> lines;
    lines.push_back("系统：" + platform::field_text(result, "system") + " " +
                    platform::field_text(result, "release") + " " + platform::field_text(result, "machine"));
    lines.push_back(std::string("Codex ready：") +
                    (platform::field_is_true(result, "ready") ? "True" : "False"));
    if (result.is_object() && result.contains("checks") && result.at("checks").is_array()) {
        for (const Json& item : result.at("checks")) {
            lines.push_back("[" + platform::to_upper(platform::field_text(item, "status")) + "] " +
                            platform::field_text(item, "name") + ": " + platform::field_text(item, "detail"));
        }
    }
    if (result.is_object() && result.contains("codex") && result.at("codex").is_object()) {
        const Json& codex = result.at("codex");
        if (codex.contains("missing") && codex.at("missing").is_array() && !codex.at("missing").empty()) {
            std::string joined;
            for (const Json& item : codex.at("missing")) {
                if (!joined.empty()) {
                    joined += ", ";
                }
                joined += platform::value_text(item);
            }
            lines.push_back("缺失：" + joined);
        }
        if (const std::string prefix = platform::field_text(codex, "token_prefix"); !prefix.empty()) {
            lines.push_back("Token 前缀：" + prefix);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += lines[i];
    }
    return text;
}

int main(int /*argc*/, char** /*argv*/) {
    Json result;
    try {
        result = desktop_preflight();
    } catch (const std::exception& error) {
        return client::tool_runner::failure_exit("preflight", error);
    }
    return client::tool_runner::emit("preflight", platform::to_file_text(result),
                                     result.at("ok").get<bool>() ? 0 : 2);
}

}  // namespace falvorn::desktop_client
