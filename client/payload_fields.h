#pragma once

#include <string>
#include <string_view>

#include "platform/json_text.h"

// How the configuration modules read the activation payload: its groups ("api_keys", "models", ...)
// and their fields, where an empty value counts as missing.
namespace falvorn::client {

/// A member of the activation payload that is a group: absent, null or empty counts as an empty
/// object; any other non-object throws std::invalid_argument. `payload` must be an object
/// (std::invalid_argument otherwise).
platform::Json payload_group(const platform::Json& payload, std::string_view name);

namespace detail {

/// True when a payload field is absent, null or empty ("", 0, false, [], {}). A field's text under the
/// same rule is platform::truthy_field_text.
bool _is_missing_field(const platform::Json& group, std::string_view name);

}  // namespace detail
}  // namespace falvorn::client
