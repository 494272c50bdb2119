/*
 * Runs the preflight main through the shared tool runner.
 */
#include "client/tool_runner.h"
#include "desktop_client/preflight.h"

int main(int argc, char** argv) {
    return falvorn::client::tool_runner::run_tool("preflight", &falvorn::desktop_client::main, argc, argv);
}
