#pragma once

#include <string>
#include <string_view>

#include "platform/json_text.h"

// The activation payload read once: every member the system reads, kept with what was sent (its kind
// and its texts), so that each reader's own rules for a missing, empty or wrongly typed value can be
// applied to the record instead of to the raw document.
namespace falvorn::client {

/// The kind of JSON value a member was sent as; `absent` when it was not sent.
enum class PayloadKind { absent, null, boolean, number, text, list, object };

/// How a member was sent, without its value.
struct PayloadShape {
    PayloadKind kind = PayloadKind::absent;
    /// The false-like rule: absent, null, false, 0, 0.0, "", [] and {} are false.
    bool truthy = false;

    /// Absent, null, "", [] or {} (false and 0 are values).
    bool is_empty() const noexcept;
};

/// One field of the payload, read once.
class PayloadValue {
public:
    PayloadValue() = default;  // absent
    explicit PayloadValue(const platform::Json& value);

    PayloadKind kind() const noexcept { return shape_.kind; }
    const PayloadShape& shape() const noexcept { return shape_; }
    /// A text is itself; any other value its compact JSON text; "" when absent or null.
    const std::string& text() const noexcept { return text_; }
    /// As shown to the user: a text as it is, a float in plain decimal, "" when absent or null.
    const std::string& display() const noexcept { return display_; }
    /// The text when the value is not missing (absent, null, false, 0, "", [] or {} are), else "".
    std::string present_text() const { return shape_.truthy ? text_ : std::string(); }

private:
    PayloadShape shape_;
    std::string text_;
    std::string display_;
};

/// "api_keys": the token and the addresses.
struct PayloadApiKeys {
    PayloadValue tavrin_api_key;         ///< TAVRIN_API_KEY
    PayloadValue openai_api_key;         ///< OPENAI_API_KEY
    PayloadValue tavrin_codex_base_url;  ///< TAVRIN_CODEX_BASE_URL
    PayloadValue openai_base_url;        ///< OPENAI_BASE_URL
    PayloadValue anthropic_api_key;      ///< ANTHROPIC_API_KEY
    PayloadValue anthropic_base_url;     ///< ANTHROPIC_BASE_URL
};

/// "models": the model of each agent and the default.
struct PayloadModels {
    PayloadValue default_text;
    PayloadValue codex;
    PayloadValue claude;
    PayloadValue claude_code;
    PayloadValue hermes;
    PayloadValue openclaw;
};

/// "plan".
struct PayloadPlan {
    PayloadValue name;
};

/// "device".
struct PayloadDevice {
    PayloadValue id;
    PayloadValue status;
};

/// A group of the payload: how it was sent and its fields (all absent unless it was an object).
template <class Fields>
struct PayloadGroup {
    std::string_view name;
    PayloadShape shape;
    Fields fields;
};

/// The activation payload as the system reads it. Reading never fails: a group or a field of the wrong
/// type fails only the derivation that reads it, by that derivation's own rule.
class ActivationRecord {
public:
    /// The record of an empty payload object.
    ActivationRecord();
    explicit ActivationRecord(const platform::Json& payload);

    /// Whether the payload was a JSON object at all.
    bool is_object() const noexcept { return is_object_; }
    const PayloadGroup<PayloadApiKeys>& api_keys() const noexcept { return api_keys_; }
    const PayloadGroup<PayloadModels>& models() const noexcept { return models_; }
    const PayloadGroup<PayloadPlan>& plan() const noexcept { return plan_; }
    const PayloadGroup<PayloadDevice>& device() const noexcept { return device_; }

    /// The configuration writers' rule for a group: absent, null or empty (false and 0 included) is a
    /// group without fields; any other value that is not an object throws std::invalid_argument, as
    /// does a payload that is not an object.
    template <class Fields>
    const Fields& writers_group(const PayloadGroup<Fields>& group) const {
        _check_writers_group(group.name, group.shape);
        return group.fields;
    }

private:
    void _check_writers_group(std::string_view name, const PayloadShape& shape) const;

    bool is_object_ = true;
    PayloadGroup<PayloadApiKeys> api_keys_{"api_keys", {}, {}};
    PayloadGroup<PayloadModels> models_{"models", {}, {}};
    PayloadGroup<PayloadPlan> plan_{"plan", {}, {}};
    PayloadGroup<PayloadDevice> device_{"device", {}, {}};
};

}  // namespace falvorn::client
