#include "client/codex_config_writer.h"
#include "client/tool_runner.h"

int main(int argc, char** argv) {
    return falvorn::client::detail::_run_tool("codex_config_writer",
                                              &falvorn::client::codex_config_writer::main, argc, argv);
}
