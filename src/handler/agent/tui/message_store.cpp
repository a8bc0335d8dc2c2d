/*
 * Keeps every transcript record in a deque, plus a half-open window [visible_start_, visible_end_)
 * of the records that have widgets, and the string tables that turn kinds and tool statuses into
 * their text values and back. Adding records moves the window's end. get_messages_to_prune and
 * get_messages_to_hydrate only propose records; the window's start moves only when the caller
 * reports back through mark_pruned or mark_hydrated. Field updates are limited to a fixed set of
 * names, and every value is type-checked before any is applied.
 */
#include "handler/agent/tui/message_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <unordered_set>

#include "common/tool/uuid7.hpp"
#include "common/tool/quoted_literal.hpp"

namespace vxdiag::agent::transcript {

namespace {

// Both lookups below scan this table from the top, so each kind is converted by its first matching
// pair.
constexpr std::array<std::pair<MessageType, std::string_view>, 8> kMessageTypes = {{
    {MessageType::User, "user"},
    {MessageType::Assistant, "assistant"},
    {MessageType::Tool, "tool"},
    {MessageType::Skill, "skill"},
    {MessageType::Error, "error"},
    {MessageType::App, "app"},
    {MessageType::Summarization, "summarization"},
    {MessageType::Diff, "diff"},
}};

constexpr std::array<std::pair<ToolStatus, std::string_view>, 7> kToolStatuses = {{
    {ToolStatus::Pending, "pending"},
    {ToolStatus::Running, "running"},
    {ToolStatus::Success, "success"},
    {ToolStatus::Error, "error"},
    {ToolStatus::Rejected, "rejected"},
    {ToolStatus::Skipped, "skipped"},
    {ToolStatus::Cancelled, "cancelled"},
}};

// A linear scan; an enum value absent from the table yields an empty string_view instead of
// throwing.
template <typename E, size_t N>
std::string_view value_of(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
    for (const auto& [k, v] : table)
        if (k == e) return v;
    return {};
}

// Matching is exact and case-sensitive, so "Tool" or " tool" give nullopt.
template <typename E, size_t N>
std::optional<E> from_value(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view value) {
    for (const auto& [k, v] : table)
        if (v == value) return k;
    return std::nullopt;
}

// Every type error of update_message ends here, so the message always names the field and the kind
// of value expected.
[[noreturn]] void wrong_type(const std::string& field, const char* expected) {
    throw std::invalid_argument("Cannot update field '" + field + "': expected " + expected);
}

// Only the value's type is checked here; the names were already filtered against UPDATABLE_FIELDS,
// which is why the last branch can take every remaining name as one of the three boolean fields. A
// tool_status text must also be a known status, so "done" is refused even though it is text.
void check_change(const std::string& field, const Value& v) {
    if (field == "content") {
        if (!v.is_string()) wrong_type(field, "text");
    } else if (field == "tool_output") {
        if (!v.is_string() && !v.is_null()) wrong_type(field, "text or null");
    } else if (field == "height_hint") {
        if (!v.is_number_integer() && !v.is_null()) wrong_type(field, "a whole number or null");
    } else if (field == "tool_status") {
        if (v.is_null()) return;
        if (!v.is_string() || !tool_status_from_value(v.get<std::string>())) wrong_type(field, "a tool status or null");
    } else if (!v.is_boolean()) {  // is_streaming, tool_expanded, skill_expanded
        wrong_type(field, "true or false");
    }
}

// Relies on check_change having passed for the same value, because each get<> would throw on
// another type; a name not listed here changes nothing.
void apply_change(MessageData& m, std::string_view field, const Value& v) {
    if (field == "content") m.content = v.get<std::string>();
    else if (field == "tool_output") m.tool_output = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
    else if (field == "height_hint") m.height_hint = v.is_null() ? std::nullopt : std::optional(v.get<int64_t>());
    else if (field == "tool_status")
        m.tool_status = v.is_null() ? std::nullopt : tool_status_from_value(v.get<std::string>());
    else if (field == "is_streaming") m.is_streaming = v.get<bool>();
    else if (field == "tool_expanded") m.tool_expanded = v.get<bool>();
    else if (field == "skill_expanded") m.skill_expanded = v.get<bool>();
}

}  // namespace

std::string_view message_type_value(MessageType type) { return value_of(kMessageTypes, type); }
std::optional<MessageType> message_type_from_value(std::string_view value) { return from_value(kMessageTypes, value); }
std::string_view tool_status_value(ToolStatus status) { return value_of(kToolStatuses, status); }
std::optional<ToolStatus> tool_status_from_value(std::string_view value) { return from_value(kToolStatuses, value); }

// The id is "msg-" plus the first eight characters of uuid4()'s text; the store does not check it
// for uniqueness.
std::string new_message_id() { return "msg-" + uuid4().substr(0, 8); }

// Seconds since system_clock's epoch as a double, so the sub-second part survives as the fraction.
double message_timestamp_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Only the names of tool and skill entries are checked; empty content or a missing tool_status is
// accepted.
MessageData::MessageData(MessageFields fields) : MessageFields(std::move(fields)) {
    if (type == MessageType::Tool && (!tool_name || tool_name->empty()))
        throw std::invalid_argument("TOOL messages must have a tool_name");
    if (type == MessageType::Skill && (!skill_name || skill_name->empty()))
        throw std::invalid_argument("SKILL messages must have a skill_name");
}

// The names update_message accepts; a single key outside this set makes the whole update throw.
const std::set<std::string, std::less<>> UPDATABLE_FIELDS = {
    "content", "height_hint", "tool_output", "tool_status", "is_streaming", "tool_expanded", "skill_expanded"};

// The start is untouched, so repeated appends can grow the window past WINDOW_SIZE until the
// caller prunes.
MessageData& MessageStore::append(MessageData message) {
    messages_.push_back(std::move(message));
    visible_end_ = messages_.size();
    return messages_.back();
}

// Example: with 10 records held and 60 loaded, the total is 70 and the start becomes 20, so 20
// archived and 50 visible pointers come back; with 30 in all the start is 0 and nothing is
// archived. Earlier bounds are replaced.
std::pair<std::vector<MessageData*>, std::vector<MessageData*>> MessageStore::bulk_load(
    std::vector<MessageData> messages) {
    for (auto& m : messages) messages_.push_back(std::move(m));
    const size_t total = messages_.size();
    visible_start_ = total <= WINDOW_SIZE ? 0 : total - WINDOW_SIZE;
    visible_end_ = total;
    return {slice(0, visible_start_), slice(visible_start_, visible_end_)};
}

MessageData* MessageStore::get_message(std::string_view id) {
    for (auto& m : messages_)
        if (m.id == id) return &m;
    return nullptr;
}

// A negative or past-the-end index gives nullptr instead of throwing.
MessageData* MessageStore::get_message_at_index(std::ptrdiff_t index) {
    if (index < 0 || static_cast<size_t>(index) >= messages_.size()) return nullptr;
    return &messages_[static_cast<size_t>(index)];
}

// Three passes run in order: names, then every value's type, then the lookup and the writes. A bad
// field therefore leaves the record untouched, and an unknown id is reported as false only after
// the input is known to be well formed.
bool MessageStore::update_message(std::string_view id, const Value& updates) {
    if (!updates.is_object()) throw std::invalid_argument("update_message takes a map of field names to values");
    std::set<std::string> refused;  // sorted, as the message shows them
    for (auto it = updates.begin(); it != updates.end(); ++it)
        if (!UPDATABLE_FIELDS.count(it.key())) refused.insert(it.key());
    if (!refused.empty()) {
        std::string names;
        // For example, refused names id and type produce "{'id', 'type'}".
        for (const auto& n : refused) names += (names.empty() ? "" : ", ") + quoted_literal(n);
        throw std::invalid_argument("Cannot update unknown or protected fields: {" + names + "}");
    }
    for (auto it = updates.begin(); it != updates.end(); ++it) check_change(it.key(), *it);
    MessageData* m = get_message(id);
    if (!m) return false;
    for (auto it = updates.begin(); it != updates.end(); ++it) apply_change(*m, it.key(), *it);
    return true;
}

void MessageStore::set_active_message(std::optional<std::string> id) { active_message_id_ = std::move(id); }

bool MessageStore::is_active(std::string_view id) const { return active_message_id_ && *active_message_id_ == id; }

// Example: with 57 visible records and no count, want is 7. The scan walks from the window's start
// and stops at the active record, so if the fourth record is streaming only three come back. A
// count of zero or less yields nothing.
std::vector<MessageData*> MessageStore::get_messages_to_prune(std::optional<std::ptrdiff_t> count) {
    const std::ptrdiff_t want =
        count ? *count : std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(visible_count()) - WINDOW_SIZE);
    std::vector<MessageData*> out;
    if (want <= 0) return out;
    for (size_t i = visible_start_; i < visible_end_ && static_cast<std::ptrdiff_t>(out.size()) < want; ++i) {
        if (is_active(messages_[i].id)) break;
        out.push_back(&messages_[i]);
    }
    return out;
}

// Only a run of matches at the front moves the start: ids {a, c} over a window a, b, c advance it
// past a alone.
void MessageStore::mark_pruned(const std::vector<std::string>& ids) {
    std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    while (visible_start_ < visible_end_ && wanted.count(messages_[visible_start_].id)) ++visible_start_;
}

// Example: a start of 20 with the default 15 returns records 5 to 19; a start of 8 returns records
// 0 to 7.
std::vector<MessageData*> MessageStore::get_messages_to_hydrate(std::optional<std::ptrdiff_t> count) {
    const std::ptrdiff_t n = count.value_or(static_cast<std::ptrdiff_t>(HYDRATE_BUFFER));
    if (visible_start_ == 0 || n <= 0) return {};
    const auto start = static_cast<std::ptrdiff_t>(visible_start_);
    return slice(static_cast<size_t>(std::max<std::ptrdiff_t>(0, start - n)), visible_start_);
}

void MessageStore::mark_hydrated(std::ptrdiff_t count) {
    // A negative count would move the start past records still mounted:
    // the start stays within the window.
    const auto start = static_cast<std::ptrdiff_t>(visible_start_);
    // Example: a start of 20 with a count of 15 gives 5; a count of 30 is clamped to 0.
    visible_start_ = static_cast<size_t>(std::clamp<std::ptrdiff_t>(start - count, 0, static_cast<std::ptrdiff_t>(visible_end_)));
}

// Example: with a 40-row viewport, a scroll of 79 gives true and 80 gives false.
bool MessageStore::should_hydrate_above(double scroll_position, double viewport_height) const {
    if (!has_messages_above()) return false;
    return scroll_position < 2 * viewport_height;
}

// Example: content 1000, scroll 100 and viewport 50 leave 850 rows below, more than 150, so the
// result is true once more than 50 records are visible.
bool MessageStore::should_prune_below(double scroll_position, double viewport_height, double content_height) const {
    if (visible_count() <= WINDOW_SIZE) return false;
    return content_height - scroll_position - viewport_height > 3 * viewport_height;
}

// Pointers handed out earlier no longer point at stored records after this.
void MessageStore::clear() {
    messages_.clear();
    visible_start_ = 0;
    visible_end_ = 0;
    active_message_id_.reset();
}

std::vector<MessageData*> MessageStore::get_all_messages() { return slice(0, messages_.size()); }

std::vector<MessageData*> MessageStore::get_visible_messages() { return slice(visible_start_, visible_end_); }

// The reserve guard keeps to < from from underflowing; in that case the loop adds nothing.
std::vector<MessageData*> MessageStore::slice(size_t from, size_t to) {
    std::vector<MessageData*> out;
    out.reserve(to > from ? to - from : 0);
    for (size_t i = from; i < to; ++i) out.push_back(&messages_[i]);
    return out;
}

}  // namespace vxdiag::agent::transcript
