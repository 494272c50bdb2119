#include "client/tool_profiles.h"
#include "client/tool_runner.h"

int main(int argc, char** argv) {
    return falvorn::client::detail::_run_tool("tool_profiles", &falvorn::client::tool_profiles::main, argc,
                                              argv);
}
