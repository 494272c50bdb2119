/*
 * Reads groups of the activation payload, which must itself be an object: a member that is absent
 * or falsy becomes an empty object, and a present member must be an object to be returned.
 */
#include "client/payload_fields.h"

#include <stdexcept>

namespace falvorn::client {

bool detail::_is_missing_field(const platform::Json& group, std::string_view name) {
    if (!group.is_object()) {
        return true;
    }
    const auto found = group.find(name);
    return found == group.end() || !platform::is_truthy(*found);
}

platform::Json payload_group(const platform::Json& payload, std::string_view name) {
    if (!payload.is_object()) {
        throw std::invalid_argument("activation payload is not a JSON object");
    }
    if (detail::_is_missing_field(payload, name)) {
        return platform::Json::object();
    }
    // The missing-field check above found this member, so at() cannot fail on an absent key here.
    const platform::Json& group = payload.at(std::string(name));
    if (!group.is_object()) {
        throw std::invalid_argument("activation payload member " + std::string(name) + " is not an object");
    }
    return group;
}

}  // namespace falvorn::client
