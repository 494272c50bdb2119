#pragma once

#include <string>
#include <utility>

#include "platform/json_text.h"

namespace falvorn::test {

/// An activation payload that gives every agent `token` and addresses on a closed loopback port, so the
/// files written from it point nowhere real; `models` is its "models" object.
inline platform::Json loopback_payload(const std::string& token, platform::Json models) {
    return platform::Json{{"api_keys",
                           {{"TAVRIN_API_KEY", token},
                            {"OPENAI_API_KEY", token},
                            {"ANTHROPIC_API_KEY", token},
                            {"TAVRIN_CODEX_BASE_URL", "http://127.0.0.1:9/v1"},
                            {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
                            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/anthropic"}}},
                          {"models", std::move(models)}};
}

}  // namespace falvorn::test
