/*
 * Builds the install assistant's local state and its answers. configure_assistant_agent writes a
 * JSON record of the activation (server address, token prefix, plan, device status, write time) to
 * the assistant state path under the resolved home, and reports whether a file was already there.
 * assistant_answer returns fixed text per topic. ask_assistant builds a prompt from this machine's
 * system facts, the topic and the question, sends it through the gateway's chat with the payload's
 * default text model, and keeps only the trimmed "content" of the reply.
 */
#include "desktop_client/assistant.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "client/agent_files.h"
#include "client/redaction.h"
#include "client/utc_time.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace falvorn::desktop_client {

namespace {

namespace fs = std::filesystem;

// Puts "\n" only between lines, so {"a", "b"} gives "a\nb" and an empty list gives "".
std::string _join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

// The state file is written in place (no temporary file), so a failed write must not pass silently.
void _write_directly(const fs::path& path, const std::string& content) {
    // trunc makes a shorter new document fully replace a longer old one instead of leaving its
    // tail behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw fs::filesystem_error("cannot open the assistant state file", path,
                                   std::error_code(errno, std::generic_category()));
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // close flushes the buffer, so a failed write may only show up after close; that is why the
    // stream is checked again here.
    out.close();
    if (!out) {
        throw fs::filesystem_error("cannot write the assistant state file", path,
                                   std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

Json AssistantAgentRecord::to_dict() const {
    Json result = Json::object();
    result["state_path"] = state_path;
    result["mode"] = mode;
    return result;
}

AssistantAgentRecord configure_assistant_agent(const ActivationState& state, const std::string& server_url,
                                               const std::optional<std::string>& home) {
    const fs::path path = client::paths::assistant_state_path(platform::resolve_home(home));
    // Throws when the folder cannot be made, before the state file is touched.
    fs::create_directories(path.parent_path());
    std::error_code ignored;
    // symlink_status makes a dangling link count as existing ("updated"); a failed status check
    // counts as absent, so the mode becomes "created".
    const std::string mode = fs::exists(fs::symlink_status(path, ignored)) ? "updated" : "created";

    const std::string address = platform::strip_trailing_slashes(server_url);
    Json document = Json::object();
    document["managed"] = true;
    document["agent"] = "install_assistant";
    document["server_url"] = address;
    // Re-cut the prefix so that a state built by hand can never put a whole token in the file.
    document["token_prefix"] = client::token_prefix(state.token_prefix);
    document["plan_name"] = state.plan_name;
    document["device_status"] = state.device_status;
    // Set on every call, so an update also moves the recorded time to now.
    document["activated_at"] = client::iso_utc_now();
    document["note"] =
        "Full token is kept in the running client session; this state file stores only a prefix.";
    _write_directly(path, platform::to_file_text(document));

    // mode was decided before the write, so it describes the file as it was before this call.
    return AssistantAgentRecord{.state_path = path.string(), .mode = mode};
}

std::string assistant_answer(const std::string& topic, const std::string& token_prefix,
                             const std::string& remaining) {
    // An empty prefix or remaining amount is shown as a fixed placeholder text, never as a blank.
    const std::string token_text = token_prefix.empty() ? "未激活" : token_prefix;
    const std::string remaining_text = remaining.empty() ? "尚未同步" : remaining;
    if (topic == "activate") {
        return _join_lines({"当前 token 前缀：" + token_text,
                            "激活码用于换取本机用户 token。明文 token 只应保存在本机受保护 env 文件中。"});
    }
    if (topic == "quota") {
        return _join_lines(
            {"当前余量：" + remaining_text,
             "如果余量无法刷新，优先检查后端服务地址、token 是否存在，以及网关是否能访问 /v1/usage。"});
    }
    if (topic == "troubleshoot") {
        return _join_lines({"排查顺序：", "1. 确认服务地址能访问 /healthz。",
                            "2. 重新激活并确认 token 前缀出现。",
                            "3. 配置 Codex；若提示 foreign config，先备份用户原配置再决定是否覆盖。",
                            "4. 检查 Codex；缺 codex_binary 时说明本机还没安装或 PATH 没配置。"});
    }
    // Reached for "install" and for any topic not matched above.
    return _join_lines({"1. 先输入激活码并点击激活。",
                        "2. 激活只会启用安装助手 agent，不会一次性安装所有智能体。",
                        "3. 选择需要的智能体并点击安装；客户端会自动下载、校验、安装、配置并打开。",
                        "4. 已配置工具会走我们下发的网关 base URL，而不是直接拿服务端 provider key。"});
}

std::string assistant_prompt(const platform::SystemFacts& facts, const std::string& topic,
                             const std::string& question) {
    // For example, facts "Darwin", "23.0", "arm64" give "Darwin 23.0 / arm64".
    const std::string runtime = facts.system + " " + facts.release + " / " + facts.machine;
    return "运行环境：" + runtime + "\n问题类型：" + topic + "\n用户问题：" + question;
}

std::string assistant_model(const client::ActivationRecord& payload) {
    // Any value that was sent counts, shown as the dashboard shows it; a group of another type is ignored.
    if (payload.models().shape.kind == client::PayloadKind::object) {
        return payload.models().fields.default_text.display();
    }
    // chat then receives an empty model name.
    return "";
}

std::string ask_assistant(const GatewayClient& client, const ActivationState& state, const std::string& topic,
                          const std::string& question) {
    // System facts are read again for each question rather than cached.
    const std::string prompt = assistant_prompt(platform::system_facts(), topic, question);
    const Json answer = client.chat(state.token, prompt, assistant_model(state.record));
    // A reply that is not an object, or has no "content", gives "".
    return platform::trim(answer.is_object() && answer.contains("content")
                              ? platform::display_text(answer["content"])
                              : std::string());
}

}  // namespace falvorn::desktop_client
