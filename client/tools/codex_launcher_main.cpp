#include "client/codex_launcher.h"
#include "client/tool_runner.h"

int main(int argc, char** argv) {
    return falvorn::client::detail::_run_tool("codex_launcher", &falvorn::client::codex_launcher::main, argc,
                                              argv);
}
