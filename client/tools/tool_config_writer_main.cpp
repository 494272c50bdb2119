#include "client/tool_config_writer.h"
#include "client/tool_runner.h"

int main(int argc, char** argv) {
    return falvorn::client::detail::_run_tool("tool_config_writer",
                                              &falvorn::client::tool_config_writer::main, argc, argv);
}
