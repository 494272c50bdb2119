#include "desktop_client/project_folder.h"

#include <system_error>

namespace falvorn::desktop_client {

namespace fs = std::filesystem;

namespace {

/// Whether `ancestor` is `path` or one of the folders above it; both already absolute and resolved.
bool is_same_or_above(const fs::path& ancestor, const fs::path& path) {
    auto inner = path.begin();
    for (auto outer = ancestor.begin(); outer != ancestor.end(); ++outer, ++inner) {
        // A trailing separator shows up as an empty last element.
        if (outer->empty()) {
            continue;
        }
        if (inner == path.end() || *outer != *inner) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string project_folder_refusal(const client::AgentEntry& agent, const fs::path& folder,
                                   const fs::path& home) {
    if (folder.empty()) {
        return "请选择项目文件夹。";
    }
    std::error_code error;
    if (!folder.is_absolute() || !fs::is_directory(folder, error)) {
        return "文件夹不存在：" + folder.string();
    }
    if (agent.project_folder != client::ProjectFolder::below_home) {
        return {};
    }
    std::error_code home_error;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    const fs::path resolved_home = fs::weakly_canonical(home, home_error);
    if (error || home_error || !is_same_or_above(resolved, resolved_home)) {
        return {};
    }
    const std::string name(agent.display_name);
    const std::string which = resolved == resolved_home ? "这是主文件夹" : "这是主文件夹的上级文件夹";
    return "不能在 " + folder.string() + " 中打开 " + name + "：" + which + "。" + name +
           " 在主文件夹及其上级文件夹中不会记住你对文件夹的信任，每次打开都会重新用英文询问。"
           "请选择主文件夹下的某个项目文件夹（例如 ~/projects 下的一个文件夹）。";
}

}  // namespace falvorn::desktop_client
