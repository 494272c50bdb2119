#pragma once

#include <map>
#include <string>

namespace falvorn::client {

/// Key -> value of an env file. Ordered by byte value, which is code-point order for UTF-8.
using EnvMap = std::map<std::string, std::string>;

}  // namespace falvorn::client
