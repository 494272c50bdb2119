#include "desktop_client/project_folder.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace falvorn::desktop_client {
namespace {

namespace fs = std::filesystem;

// Claude Code never keeps its trust in the home folder or above it, so those are refused for it (also
// through a link or with a trailing separator); an agent without that limit takes any existing folder.
TEST(ProjectFolderTest, HomeAndItsParentsAreRefusedOnlyWhereTrustIsNotKept) {
    const test::TempHome temp_home;
    const fs::path home = fs::canonical(temp_home.path()) / "user";
    fs::create_directories(home / "projects" / "demo");
    fs::create_directories(temp_home.path() / "elsewhere");
    fs::create_directory_symlink(home, temp_home.path() / "link-to-home");
    fs::create_directory_symlink(home / "projects", temp_home.path() / "link-to-projects");
    const client::AgentEntry& claude = *client::find_agent("claude_code");
    const client::AgentEntry& hermes = *client::find_agent("hermes");

    const struct {
        fs::path folder;
        std::string claude_refusal;  // a part of the reason; "" = accepted
        std::string hermes_refusal;
    } cases[] = {
        {home, "这是主文件夹。", ""},
        {home.string() + "/", "这是主文件夹。", ""},
        {temp_home.path() / "link-to-home", "这是主文件夹。", ""},
        {home.parent_path(), "这是主文件夹的上级文件夹。", ""},
        {"/", "这是主文件夹的上级文件夹。", ""},
        {home / "projects", "", ""},
        {home / "projects" / "demo", "", ""},
        {temp_home.path() / "link-to-projects", "", ""},
        // A sibling whose name starts like the home folder is not above it.
        {temp_home.path() / "elsewhere", "", ""},
        {home / "missing", "文件夹不存在：", "文件夹不存在："},
        {"relative/folder", "文件夹不存在：", "文件夹不存在："},
        {"", "请选择项目文件夹。", "请选择项目文件夹。"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.folder.string());
        const std::string for_claude = project_folder_refusal(claude, row.folder, home);
        const std::string for_hermes = project_folder_refusal(hermes, row.folder, home);
        if (row.claude_refusal.empty()) {
            EXPECT_EQ(for_claude, "");
        } else {
            EXPECT_NE(for_claude.find(row.claude_refusal), std::string::npos) << for_claude;
        }
        if (row.hermes_refusal.empty()) {
            EXPECT_EQ(for_hermes, "");
        } else {
            EXPECT_NE(for_hermes.find(row.hermes_refusal), std::string::npos) << for_hermes;
        }
    }
    // The reason names why: Claude Code would ask the same question at every start.
    EXPECT_NE(project_folder_refusal(claude, home, home).find("每次打开都会重新用英文询问"),
              std::string::npos);
}

}  // namespace
}  // namespace falvorn::desktop_client
