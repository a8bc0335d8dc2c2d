/*
 * Keeps the request and token figures of a session, overall and per model, and folds one session's
 * figures into another with merge. It also turns token counts into their short display form and
 * builds the small values the agent graph exchanges: the per-turn context object and the private
 * context-size channel. For the context-size channel, update writes the value and read gets it
 * back.
 */
#include "handler/agent/session/session_stats.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace vxdiag::agent {

namespace {

// The quotient with one decimal. printf rounds the double's exact value, so
// only an exactly representable tie (1.25) goes to the even digit.
std::string one_decimal(double value) {
    char buf[64];
    // "%.1f" on a finite double of at most int64 range fits easily in the 64-byte buffer.
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace

// Linear search by name. A new model is appended, which keeps first-recorded order. Any reference
// returned earlier may be invalidated by that append.
ModelStats& SessionStats::model_entry(std::string_view name) {
    for (auto& [n, s] : per_model)
        if (n == name) return s;
    per_model.emplace_back(std::string(name), ModelStats{});
    return per_model.back().second;
}

const ModelStats* SessionStats::model(std::string_view name) const {
    for (const auto& [n, s] : per_model)
        if (n == name) return &s;
    return nullptr;
}

void SessionStats::record_request(std::string_view model_name, int64_t in, int64_t out) {
    ++request_count;
    input_tokens += in;
    output_tokens += out;
    // A request without a model name still counts in the totals, but in no per-model entry.
    if (model_name.empty()) return;
    ModelStats& m = model_entry(model_name);
    ++m.request_count;
    m.input_tokens += in;
    m.output_tokens += out;
}

void SessionStats::merge(const SessionStats& other) {
    // Merging into itself first takes a copy, so every value added is read from a snapshot that
    // does not change while this object's fields and per_model are updated.
    if (&other == this) {
        SessionStats copy = other;
        merge(copy);
        return;
    }
    request_count += other.request_count;
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    wall_time_seconds += other.wall_time_seconds;
    // Models that this object has not seen yet are appended in the order of other's list.
    for (const auto& [name, s] : other.per_model) {
        ModelStats& m = model_entry(name);
        m.request_count += s.request_count;
        m.input_tokens += s.input_tokens;
        m.output_tokens += s.output_tokens;
    }
}

std::string format_token_count(int64_t count) {
    // For example, 12500 becomes 12.5, giving "12.5K", and 3400000 gives "3.4M". Negative counts
    // fail both tests and come out as plain to_string digits.
    if (count >= 1000000) return one_decimal(static_cast<double>(count) / 1000000.0) + "M";
    if (count >= 1000) return one_decimal(static_cast<double>(count) / 1000.0) + "K";
    return std::to_string(count);
}

const char* spinner_status_text(SpinnerStatus status) {
    return status == SpinnerStatus::Offloading ? "Offloading" : "Thinking";
}

Value CLIContext::to_value() const {
    Value v = Value::object();
    v["model"] = model ? Value(*model) : Value(nullptr);
    // A non-object model_params is replaced by an empty object, so the graph always receives a
    // map.
    v["model_params"] = model_params.is_object() ? model_params : Value::object();
    return v;
}

Value TokenState::update(int64_t context_tokens) {
    Value v = Value::object();
    v[std::string(CONTEXT_TOKENS_CHANNEL)] = context_tokens;
    return v;
}

int64_t TokenState::read(const Value& state_values) {
    if (!state_values.is_object()) return 0;
    auto it = state_values.find(std::string(CONTEXT_TOKENS_CHANNEL));
    // Floats, strings and other non-integer values read as 0, as does a missing key or non-object
    // state.
    if (it == state_values.end() || !(it->is_number_integer() || it->is_number_unsigned())) return 0;
    int64_t n = it->get<int64_t>();
    return n < 0 ? 0 : n;
}

}  // namespace vxdiag::agent
