/*
 * Builds the activation record from a parsed JSON payload. The constructor finds each named group,
 * keeps how that group was sent, and reads each of its fields into a PayloadValue holding the
 * field's kind, truthiness and texts. A missing group, or a payload that is not an object, reads
 * as absent values, so construction never throws. Only the writers' group rule throws, and only
 * when a caller asks for it.
 */
#include "client/activation_record.h"

#include <stdexcept>

namespace falvorn::client {

namespace {

using platform::Json;

PayloadKind kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return PayloadKind::null;
        case Json::value_t::boolean:
            return PayloadKind::boolean;
        case Json::value_t::string:
            return PayloadKind::text;
        case Json::value_t::array:
            return PayloadKind::list;
        case Json::value_t::object:
            return PayloadKind::object;
        // Integer, unsigned and float values, and any type the switch does not name, are counted
        // as numbers.
        default:
            return PayloadKind::number;
    }
}

PayloadShape shape_of(const Json* member) {
    return member == nullptr ? PayloadShape{} : PayloadShape{kind_of(*member), platform::is_truthy(*member)};
}

const Json* member_of(const Json& object, std::string_view name) {
    // A non-object payload has no members, so every lookup in it reads as absent instead of
    // failing.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

PayloadValue field_of(const Json* group, std::string_view name) {
    const Json* member = group == nullptr ? nullptr : member_of(*group, name);
    // A member sent as JSON null still becomes a PayloadValue of kind null, distinct from absent;
    // only a missing group or member gives the default absent value.
    return member == nullptr ? PayloadValue() : PayloadValue(*member);
}

template <class Fields, class Read>
void read_group(PayloadGroup<Fields>& group, const Json& payload, Read read) {
    const Json* member = member_of(payload, group.name);
    // The shape is kept even when the group is not an object, so writers_group can later reject
    // "models": "x" while accepting "models": false.
    group.shape = shape_of(member);
    read(group.fields, member);
}

}  // namespace

bool PayloadShape::is_empty() const noexcept {
    switch (kind) {
        case PayloadKind::absent:
        case PayloadKind::null:
            return true;
        case PayloadKind::text:
        case PayloadKind::list:
        case PayloadKind::object:
            // For example "" and {} are empty and "a" is not; false and 0 fall to the default and
            // are never empty.
            return !truthy;
        default:
            return false;
    }
}

PayloadValue::PayloadValue(const Json& value)
    : shape_{kind_of(value), platform::is_truthy(value)},
      text_(value.is_null() ? std::string() : platform::value_text(value)),
      display_(platform::display_text(value)) {}

ActivationRecord::ActivationRecord() : ActivationRecord(Json::object()) {}

ActivationRecord::ActivationRecord(const Json& payload) : is_object_(payload.is_object()) {
    read_group(api_keys_, payload, [](PayloadApiKeys& keys, const Json* group) {
        keys.tavrin_api_key = field_of(group, "TAVRIN_API_KEY");
        keys.openai_api_key = field_of(group, "OPENAI_API_KEY");
        keys.tavrin_codex_base_url = field_of(group, "TAVRIN_CODEX_BASE_URL");
        keys.openai_base_url = field_of(group, "OPENAI_BASE_URL");
        keys.anthropic_api_key = field_of(group, "ANTHROPIC_API_KEY");
        keys.anthropic_base_url = field_of(group, "ANTHROPIC_BASE_URL");
    });
    read_group(models_, payload, [](PayloadModels& models, const Json* group) {
        models.default_text = field_of(group, "default_text");
        models.codex = field_of(group, "codex");
        models.claude = field_of(group, "claude");
        models.claude_code = field_of(group, "claude_code");
        models.hermes = field_of(group, "hermes");
        models.openclaw = field_of(group, "openclaw");
    });
    read_group(plan_, payload,
               [](PayloadPlan& plan, const Json* group) { plan.name = field_of(group, "name"); });
    read_group(device_, payload, [](PayloadDevice& device, const Json* group) {
        device.id = field_of(group, "id");
        device.status = field_of(group, "status");
    });
}

void ActivationRecord::_check_writers_group(std::string_view name, const PayloadShape& shape) const {
    if (!is_object_) {
        throw std::invalid_argument("activation payload is not a JSON object");
    }
    // A falsy group of any kind passes and yields fields that are all absent unless it was an
    // object: "plan": 1 throws, "plan": 0 does not.
    if (shape.truthy && shape.kind != PayloadKind::object) {
        throw std::invalid_argument("activation payload member " + std::string(name) + " is not an object");
    }
}

}  // namespace falvorn::client
