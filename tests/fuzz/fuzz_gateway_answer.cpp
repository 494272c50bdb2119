// A gateway answer's body as the client reads it, under a success status and an error status: the
// JSON reader, the error-body message, the activation state and the chat answer. Nothing but the
// client's own two error types may come out, and an error message never holds the token.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop_client/gateway.h"
#include "platform/json_text.h"

namespace {

namespace desktop = falvorn::desktop_client;
using falvorn::platform::Json;

constexpr const char* TOKEN = "fk-fuzz-token-0123456789-SECRET";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void check_message(const std::exception& error) {
    if (std::string(error.what()).find(TOKEN) != std::string::npos) {
        fail("the token leaked into a message");
    }
}

template <typename Action>
void expect_own_errors(Action action) {
    try {
        action();
    } catch (const desktop::DesktopClientError& error) {
        check_message(error);
    } catch (const desktop::GatewayProtocolError& error) {
        check_message(error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr long STATUSES[] = {200, 201, 204, 400, 401, 404, 429, 500, 502, 503};
    const long status = STATUSES[data[0] % (sizeof STATUSES / sizeof STATUSES[0])];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    expect_own_errors([&] {
        const Json answer =
            desktop::detail::_answer_json(desktop::GatewayRequest::chat, status, body, "POST /fuzz", TOKEN);
        if (status < 200 || status > 299) {
            fail("an error status was read as an answer");
        }
        // Every form the client writes reads back as the same value.
        for (const std::string& text :
             {falvorn::platform::to_compact_text(answer), falvorn::platform::to_wire_text(answer),
              falvorn::platform::to_file_text(answer)}) {
            if (falvorn::platform::parse_json(text) != answer) {
                fail("a JSON text form does not read back");
            }
        }
        expect_own_errors([&] {
            const desktop::ActivationState state = desktop::detail::_activation_state(answer);
            if (state.token.empty() || state.token_prefix.size() > state.token.size()) {
                fail("an activation without a usable token");
            }
        });
        expect_own_errors([&] {
            const Json chat = desktop::detail::_chat_result(answer);
            if (!chat.at("content").is_string() || chat.at("content").get<std::string>().empty()) {
                fail("a chat answer without content");
            }
        });
    });
    return 0;
}
