#include "client/tool_runner.h"
#include "desktop_client/preflight.h"

int main(int argc, char** argv) {
    return falvorn::client::detail::_run_tool("preflight", &falvorn::desktop_client::main, argc, argv);
}
