// The agent table and the client's paths: the facts every layer reads, checked where they meet.
#include "client/agent_table.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/agent_files.h"
#include "client/tool_config_writer.h"
#include "client/tool_profiles.h"
#include "platform/json_text.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Checks each row of AGENT_TABLE once. Ids must be unique, because the set insertion reports false
// on a repeat. Text fields must be non-empty, the icon must exist under the source tree's
// desktop_client/assets/agent-icons, and find_agent must return that very row.
TEST(AgentTable, RowsAreCompleteUniqueAndTheirIconsExist) {
    std::set<std::string_view> ids;
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        SCOPED_TRACE(agent.tool_id);
        EXPECT_TRUE(ids.insert(agent.tool_id).second) << "duplicate id";
        EXPECT_FALSE(agent.display_name.empty());
        EXPECT_FALSE(agent.kind_label.empty());
        EXPECT_FALSE(agent.summary.empty());
        // A command-line agent is looked up by its command; a desktop app never is.
        EXPECT_EQ(agent.command.empty(), agent.kind == client::AgentKind::desktop);
        EXPECT_TRUE(fs::is_regular_file(fs::path(FALVORN_SOURCE_DIR) / "desktop_client" / "assets" /
                                        "agent-icons" / std::string(agent.icon)));
        // Comparing addresses ties find_agent to the table itself, so returning an equal copy of
        // the row would fail.
        EXPECT_EQ(client::find_agent(agent.tool_id), &agent);
        // The tool writer knows exactly the agents it sets up.
        const bool tool_writer =
            std::find(std::begin(client::SUPPORTED_TOOLS), std::end(client::SUPPORTED_TOOLS),
                      agent.tool_id) != std::end(client::SUPPORTED_TOOLS);
        // The rule is checked both ways. An id in SUPPORTED_TOOLS whose row lacks tool setup
        // fails, and so does a tool-setup row missing from SUPPORTED_TOOLS.
        EXPECT_EQ(tool_writer, agent.setup == client::AgentSetup::tool);
    }
    // Unknown and empty ids give a null pointer instead of throwing.
    EXPECT_EQ(client::find_agent("cursor"), nullptr);
    EXPECT_EQ(client::find_agent(""), nullptr);
}

// Only rows with tool setup are checked. profiles.at throws if profiles_from_activation built no
// profile for such an id, which fails the test. Each profile's command list must hold exactly the
// table's one command.
TEST(AgentTable, ProfilesOfTheCommandLineAgentsTakeTheirNamesAndCommandsFromIt) {
    const Json payload{{"api_keys", {{"TAVRIN_API_KEY", "sk-table-test-0123456789"}}}};
    const client::ToolProfileMap profiles = client::profiles_from_activation(payload);
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        if (agent.setup != client::AgentSetup::tool) {
            continue;
        }
        SCOPED_TRACE(agent.tool_id);
        const client::ToolProfile& profile = profiles.at(agent.tool_id);
        EXPECT_EQ(profile.display_name, agent.display_name);
        EXPECT_EQ(profile.command_candidates, std::vector<std::string>{std::string(agent.command)});
    }
}

TEST(ClientPaths, WritersPutTheirFilesWhereTheReadersLook) {
    TempHome home;
    const Json payload{{"api_keys",
                        {{"TAVRIN_API_KEY", "sk-table-test-0123456789"},
                         {"OPENAI_BASE_URL", "https://gateway.example.test/v1"}}}};
    // Asks for hermes alone, so exactly one result comes back. Its env_path must equal both the
    // paths helper and the literal layout under .falvorn/tools, so a change on either the writer
    // side or the reader side fails here.
    const auto written = client::write_supported_tool_configs(payload, home.str(), {"hermes"}, false);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].env_path, client::paths::tool_env_path(home.path(), "hermes"));
    EXPECT_EQ(written[0].env_path, home.path() / ".falvorn" / "tools" / "hermes" / "hermes.env");
    EXPECT_TRUE(fs::is_regular_file(client::paths::tool_env_path(home.path(), "hermes")));
    // The Codex env file sits directly in .falvorn, not under tools.
    EXPECT_EQ(client::paths::codex_env_path(home.path()), home.path() / ".falvorn" / "codex.env");
}

}  // namespace
}  // namespace falvorn::test
