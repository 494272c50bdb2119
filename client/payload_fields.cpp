#include "client/payload_fields.h"

#include <cstdint>
#include <stdexcept>

namespace falvorn::client::detail {

bool _is_missing_field(const platform::Json& group, std::string_view name) {
    if (!group.is_object()) {
        return true;
    }
    auto found = group.find(std::string(name));
    if (found == group.end()) {
        return true;
    }
    const platform::Json& value = *found;
    switch (value.type()) {
        case platform::Json::value_t::null:
            return true;
        case platform::Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case platform::Json::value_t::boolean:
            return !value.get<bool>();
        case platform::Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case platform::Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case platform::Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case platform::Json::value_t::array:
        case platform::Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

std::string _field_text(const platform::Json& group, std::string_view name) {
    if (_is_missing_field(group, name)) {
        return {};
    }
    const platform::Json& value = group.at(std::string(name));
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return platform::to_compact_text(value);
}

platform::Json _payload_group(const platform::Json& payload, std::string_view name) {
    if (!payload.is_object()) {
        throw std::invalid_argument("activation payload is not a JSON object");
    }
    if (_is_missing_field(payload, name)) {
        return platform::Json::object();
    }
    const platform::Json& group = payload.at(std::string(name));
    if (!group.is_object()) {
        throw std::invalid_argument("activation payload member " + std::string(name) + " is not an object");
    }
    return group;
}

}  // namespace falvorn::client::detail
