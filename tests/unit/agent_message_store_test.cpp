// The transcript's records and their window: the two enumerations, the
// record's defaults and invariants, the update rule, and every rule of the
// window (bulk loading, pruning from the front only and never past the
// streaming entry, hydration, the scroll tests), also driven the way the
// application mounts entries.
#include "handler/agent/tui/message_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent_message_store_test {

using namespace vxdiag;
using namespace vxdiag::agent::transcript;

MessageData user(const std::string& id) { return MessageData({.type = MessageType::User, .content = id, .id = id}); }

std::vector<MessageData> records(int n, int from = 0) {
    std::vector<MessageData> out;
    for (int i = from; i < from + n; ++i) out.push_back(user("m" + std::to_string(i)));
    return out;
}

std::vector<std::string> ids(const std::vector<MessageData*>& list) {
    std::vector<std::string> out;
    for (const auto* m : list) out.push_back(m->id);
    return out;
}

std::vector<std::string> id_range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

using Range = std::pair<size_t, size_t>;

TEST(MessageRecords, KindsAndStatusesConvertByTheirTextValues) {
    const std::vector<std::pair<MessageType, std::string>> kinds = {
        {MessageType::User, "user"},   {MessageType::Assistant, "assistant"},         {MessageType::Tool, "tool"},
        {MessageType::Skill, "skill"}, {MessageType::Error, "error"},                 {MessageType::App, "app"},
        {MessageType::Diff, "diff"},   {MessageType::Summarization, "summarization"},
    };
    for (const auto& [kind, text] : kinds) {
        EXPECT_EQ(message_type_value(kind), text);
        EXPECT_EQ(message_type_from_value(text), kind);
        EXPECT_TRUE(kind == text);
    }
    const std::vector<std::pair<ToolStatus, std::string>> statuses = {
        {ToolStatus::Pending, "pending"}, {ToolStatus::Running, "running"},   {ToolStatus::Success, "success"},
        {ToolStatus::Error, "error"},     {ToolStatus::Rejected, "rejected"}, {ToolStatus::Skipped, "skipped"},
        {ToolStatus::Cancelled, "cancelled"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(tool_status_value(status), text);
        EXPECT_EQ(tool_status_from_value(text), status);
    }
    for (const char* unknown : {"", "USER", "Pending", "paused"}) {
        EXPECT_EQ(message_type_from_value(unknown), std::nullopt) << unknown;
        EXPECT_EQ(tool_status_from_value(unknown), std::nullopt) << unknown;
    }
}

TEST(MessageRecords, DefaultsFreshIdsAndTheCreationTime) {
    const double before = message_timestamp_now();
    MessageData m({.type = MessageType::Assistant, .content = "hello"});
    const double after = message_timestamp_now();
    EXPECT_TRUE(std::regex_match(m.id, std::regex("msg-[0-9a-f]{8}"))) << m.id;
    EXPECT_EQ(m.id.size(), 12u);
    EXPECT_GE(m.timestamp, before);
    EXPECT_LE(m.timestamp, after);
    EXPECT_GT(m.timestamp, 1.6e9);  // seconds, not milliseconds
    EXPECT_FALSE(m.tool_name || m.tool_args || m.tool_status || m.tool_output || m.diff_file_path || m.skill_name ||
                 m.skill_description || m.skill_source || m.skill_args || m.skill_body || m.height_hint);
    EXPECT_FALSE(m.tool_expanded || m.skill_expanded || m.is_streaming);

    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_message_id();
        EXPECT_TRUE(std::regex_match(id, std::regex("msg-[0-9a-f]{8}"))) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 195u);

    // Every field, in the record's order (designated initializers only
    // compile in declaration order).
    MessageData full({.type = MessageType::Tool,
                      .content = "",
                      .id = "msg-00000001",
                      .timestamp = 1.5,
                      .tool_name = "db_query",
                      .tool_args = Value{{"sql", "select 1"}},
                      .tool_status = ToolStatus::Success,
                      .tool_output = "1",
                      .tool_expanded = true,
                      .diff_file_path = "a.txt",
                      .skill_name = "triage",
                      .skill_description = "d",
                      .skill_source = "user",
                      .skill_args = "go",
                      .skill_body = "---\nname: triage\n---\n",
                      .skill_expanded = true,
                      .is_streaming = true,
                      .height_hint = 7});
    EXPECT_EQ(full.id, "msg-00000001");
    EXPECT_EQ(full.timestamp, 1.5);
    EXPECT_EQ((*full.tool_args)["sql"], "select 1");
    EXPECT_EQ(full.height_hint, 7);
}

TEST(MessageRecords, ToolAndSkillRecordsNeedTheirNames) {
    struct Case {
        MessageFields fields;
        std::string error;  // empty: made
    };
    const std::vector<Case> cases = {
        {{.type = MessageType::Tool}, "TOOL messages must have a tool_name"},
        {{.type = MessageType::Tool, .tool_name = ""}, "TOOL messages must have a tool_name"},
        {{.type = MessageType::Tool, .tool_name = "ls"}, ""},
        {{.type = MessageType::Skill}, "SKILL messages must have a skill_name"},
        {{.type = MessageType::Skill, .skill_name = ""}, "SKILL messages must have a skill_name"},
        {{.type = MessageType::Skill, .skill_name = "triage"}, ""},
        // Nothing else is checked: names on other kinds are carried.
        {{.type = MessageType::User, .tool_name = "", .skill_name = ""}, ""},
        {{.type = MessageType::Diff}, ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(MessageData{c.fields});
            continue;
        }
        try {
            MessageData m(c.fields);
            ADD_FAILURE() << "made a record without its name: " << c.error;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(MessageStoreTest, EmptyStoreAndAppend) {
    MessageStore store;
    EXPECT_EQ(store.total_count(), 0u);
    EXPECT_EQ(store.visible_count(), 0u);
    EXPECT_FALSE(store.has_messages_above());
    EXPECT_FALSE(store.has_messages_below());
    EXPECT_EQ(store.get_visible_range(), Range(0, 0));
    EXPECT_EQ(store.get_message("m0"), nullptr);
    EXPECT_EQ(store.get_message_at_index(0), nullptr);
    EXPECT_TRUE(store.get_messages_to_prune().empty());
    EXPECT_TRUE(store.get_messages_to_hydrate().empty());

    MessageData& first = store.append(user("m0"));
    for (auto& m : records(999, 1)) store.append(std::move(m));
    // Records stay in place as the store grows: lookups hand out the stored record.
    EXPECT_EQ(store.get_message("m0"), &first);
    EXPECT_EQ(store.total_count(), 1000u);
    // Appending moves the end only; the start stays where it was.
    EXPECT_EQ(store.get_visible_range(), Range(0, 1000));
    EXPECT_TRUE(store.window_exceeded());
    EXPECT_EQ(store.get_message_at_index(999)->id, "m999");
    for (std::ptrdiff_t bad : {-1, 1000, 5000}) EXPECT_EQ(store.get_message_at_index(bad), nullptr) << bad;

    // The first record with an id wins.
    store.append(MessageData({.type = MessageType::App, .content = "again", .id = "m5"}));
    EXPECT_EQ(store.get_message("m5")->content, "m5");
    store.get_message("m7")->content = "changed through the lookup";
    EXPECT_EQ(store.get_all_messages()[7]->content, "changed through the lookup");
}

TEST(MessageStoreTest, BulkLoadKeepsTheNewestFiftyMounted) {
    struct Case {
        int held, loaded;
        size_t archived, visible;
        Range window;
    };
    const std::vector<Case> cases = {
        {0, 120, 70, 50, {70, 120}}, {0, 30, 0, 30, {0, 30}}, {40, 30, 20, 50, {20, 70}},
        {0, 50, 0, 50, {0, 50}},     {0, 51, 1, 50, {1, 51}}, {0, 0, 0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        MessageStore store;
        for (auto& m : records(c.held)) store.append(std::move(m));
        auto [archived, visible] = store.bulk_load(records(c.loaded, c.held));
        const int total = c.held + c.loaded;
        EXPECT_EQ(ids(archived), id_range(0, static_cast<int>(c.archived))) << c.held << "+" << c.loaded;
        EXPECT_EQ(ids(visible), id_range(static_cast<int>(c.archived), total)) << c.held << "+" << c.loaded;
        EXPECT_EQ(visible.size(), c.visible);
        EXPECT_EQ(store.get_visible_range(), c.window) << c.held << "+" << c.loaded;
        EXPECT_EQ(store.has_messages_above(), c.archived > 0);
        EXPECT_FALSE(store.has_messages_below());
        EXPECT_EQ(ids(store.get_visible_messages()), ids(visible));
        EXPECT_EQ(store.get_all_messages().size(), static_cast<size_t>(total));
    }
}

TEST(MessageStoreTest, UpdateChecksTheNamesFirstThenTheId) {
    MessageStore store;
    store.append(MessageData({.type = MessageType::Tool, .content = "", .id = "t1", .tool_name = "ls"}));
    auto refused = [&](const std::string& id, const Value& updates) {
        try {
            store.update_message(id, updates);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    // Offending names sorted; nothing changes, also for the allowed names given beside them.
    EXPECT_EQ(refused("t1", Value{{"tool_name", "cat"}, {"content", "x"}, {"id", "t2"}, {"bogus", 1}}),
              "Cannot update unknown or protected fields: {'bogus', 'id', 'tool_name'}");
    EXPECT_EQ(refused("t1", Value{{"timestamp", 0}}), "Cannot update unknown or protected fields: {'timestamp'}");
    // The names are tested before the id is looked up.
    EXPECT_EQ(refused("nope", Value{{"type", "user"}}), "Cannot update unknown or protected fields: {'type'}");
    // A value of the wrong type for its field changes nothing either.
    EXPECT_NE(refused("t1", Value{{"content", "x"}, {"tool_expanded", "yes"}}).find("tool_expanded"), std::string::npos);
    EXPECT_NE(refused("t1", Value{{"tool_status", "paused"}}).find("tool_status"), std::string::npos);
    const MessageData& t = *store.get_message("t1");
    EXPECT_EQ(t.content, "");
    EXPECT_FALSE(t.tool_expanded);
    EXPECT_EQ(t.tool_name, "ls");
    EXPECT_EQ(t.id, "t1");

    EXPECT_FALSE(store.update_message("nope", Value{{"content", "x"}}));
    EXPECT_TRUE(store.update_message("t1", Value{{"content", "done"},
                                                 {"height_hint", 3},
                                                 {"tool_output", "a\nb"},
                                                 {"tool_status", "success"},
                                                 {"is_streaming", true},
                                                 {"tool_expanded", true},
                                                 {"skill_expanded", true}}));
    EXPECT_EQ(t.content, "done");
    EXPECT_EQ(t.height_hint, 3);
    EXPECT_EQ(t.tool_output, "a\nb");
    EXPECT_EQ(t.tool_status, ToolStatus::Success);
    EXPECT_TRUE(t.is_streaming && t.tool_expanded && t.skill_expanded);
    // Null clears what may be absent.
    EXPECT_TRUE(store.update_message("t1", Value{{"height_hint", nullptr}, {"tool_output", nullptr}, {"tool_status", nullptr}}));
    EXPECT_FALSE(t.height_hint || t.tool_output || t.tool_status);
    EXPECT_TRUE(store.update_message("t1", Value::object()));
}

TEST(MessageStoreTest, ActiveEntry) {
    MessageStore store;
    EXPECT_FALSE(store.is_active("a"));
    store.set_active_message("a");  // not checked against the records
    EXPECT_TRUE(store.is_active("a"));
    EXPECT_FALSE(store.is_active("b"));
    store.set_active_message(std::nullopt);
    EXPECT_FALSE(store.is_active("a"));
    // Clearing while a reply streams leaves no active id, no records and no window.
    store.bulk_load(records(80));
    store.set_active_message("m79");
    store.clear();
    EXPECT_EQ(store.active_message_id(), std::nullopt);
    EXPECT_FALSE(store.is_active("m79"));
    EXPECT_EQ(store.total_count(), 0u);
    EXPECT_EQ(store.get_visible_range(), Range(0, 0));
    EXPECT_EQ(store.get_message("m3"), nullptr);
}

TEST(MessageStoreTest, PruningTakesARunFromTheFrontAndStopsBeforeTheActiveEntry) {
    MessageStore store;
    for (auto& m : records(51)) store.append(std::move(m));
    ASSERT_TRUE(store.window_exceeded());
    EXPECT_EQ(ids(store.get_messages_to_prune()), id_range(0, 1));

    // The active entry first in the window: nothing to prune although the window is too large.
    store.set_active_message("m0");
    EXPECT_TRUE(store.get_messages_to_prune().empty());
    EXPECT_TRUE(store.window_exceeded());
    // The active entry inside the run cuts it short.
    store.set_active_message("m2");
    EXPECT_EQ(ids(store.get_messages_to_prune(5)), id_range(0, 2));
    store.set_active_message(std::nullopt);
    for (std::ptrdiff_t none : {0, -3}) EXPECT_TRUE(store.get_messages_to_prune(none).empty()) << none;

    // A count larger than the window gives the whole window.
    MessageStore small;
    for (auto& m : records(3)) small.append(std::move(m));
    EXPECT_FALSE(small.window_exceeded());
    EXPECT_TRUE(small.get_messages_to_prune().empty());
    EXPECT_EQ(ids(small.get_messages_to_prune(5)), id_range(0, 3));
}

TEST(MessageStoreTest, MarkPrunedMovesTheStartPastLeadingIdsOnly) {
    struct Case {
        std::vector<std::string> ids;
        size_t start;
    };
    const std::vector<Case> cases = {
        {{"m1", "m2"}, 0},              // not at the front
        {{"m0", "m2"}, 1},              // the gap stops it
        {{"m2", "m0", "m1"}, 3},        // any order
        {{"m0", "m0", "unknown"}, 1},   // repeats and strangers do nothing more
        {{}, 0},
        {id_range(0, 60), 10},          // never past the window's end
    };
    for (const auto& c : cases) {
        MessageStore store;
        for (auto& m : records(10)) store.append(std::move(m));
        store.mark_pruned(c.ids);
        EXPECT_EQ(store.get_visible_range(), Range(c.start, 10)) << ::testing::PrintToString(c.ids);
    }
}

TEST(MessageStoreTest, HydrationGivesTheRecordsJustAboveTheWindow) {
    MessageStore store;
    store.bulk_load(records(57));
    ASSERT_EQ(store.get_visible_range(), Range(7, 57));
    EXPECT_EQ(ids(store.get_messages_to_hydrate()), id_range(0, 7));
    EXPECT_EQ(ids(store.get_messages_to_hydrate(3)), id_range(4, 7));
    for (std::ptrdiff_t none : {0, -2}) EXPECT_TRUE(store.get_messages_to_hydrate(none).empty()) << none;
    // The window moves only when the caller reports what it mounted.
    EXPECT_EQ(store.get_visible_range(), Range(7, 57));
    store.mark_hydrated(20);
    EXPECT_EQ(store.get_visible_range(), Range(0, 57));
    EXPECT_TRUE(store.get_messages_to_hydrate().empty());

    MessageStore big;
    big.bulk_load(records(120));
    EXPECT_EQ(ids(big.get_messages_to_hydrate()), id_range(55, 70));
    big.mark_hydrated(15);
    EXPECT_EQ(big.get_visible_range(), Range(55, 120));
    EXPECT_EQ(ids(big.get_messages_to_hydrate()), id_range(40, 55));
    // A negative count keeps the start within the window.
    big.mark_hydrated(-500);
    EXPECT_EQ(big.get_visible_range(), Range(120, 120));
}

TEST(MessageStoreTest, ScrollTests) {
    MessageStore store;
    store.bulk_load(records(60));
    ASSERT_TRUE(store.has_messages_above());
    EXPECT_TRUE(store.should_hydrate_above(39.5, 20));
    EXPECT_FALSE(store.should_hydrate_above(40, 20));
    EXPECT_TRUE(store.should_hydrate_above(0, 20));
    store.mark_hydrated(10);
    ASSERT_FALSE(store.has_messages_above());
    EXPECT_FALSE(store.should_hydrate_above(39.5, 20));
    EXPECT_FALSE(store.should_hydrate_above(0, 20));

    // Pruning below: only past the window size, when more than three screens lie below.
    ASSERT_EQ(store.visible_count(), 60u);
    EXPECT_TRUE(store.should_prune_below(0, 20, 200));
    EXPECT_FALSE(store.should_prune_below(120, 20, 200));  // exactly three screens
    EXPECT_TRUE(store.should_prune_below(119.5, 20, 200));
    MessageStore small;
    small.bulk_load(records(50));
    EXPECT_FALSE(small.should_prune_below(0, 20, 10000));
}

// The application's side: each new entry is appended and the window pruned
// back to fifty, except while the streaming entry stands at its front.
TEST(MessageStoreTest, MountingKeepsTheWindowAtFiftyExceptBehindAStream) {
    MessageStore store;
    size_t mounted = 0;  // widgets the application would hold
    auto mount = [&](MessageData m) {
        store.append(std::move(m));
        ++mounted;
        if (!store.window_exceeded()) return;
        std::vector<std::string> removed;
        for (auto* r : store.get_messages_to_prune()) removed.push_back(r->id);
        mounted -= removed.size();
        store.mark_pruned(removed);
    };
    for (auto& m : records(50)) mount(std::move(m));
    EXPECT_EQ(store.visible_count(), 50u);
    // A reply starts streaming and becomes the front of the window as later entries arrive.
    store.set_active_message("m50");
    mount(MessageData({.type = MessageType::Assistant, .content = "", .id = "m50", .is_streaming = true}));
    for (auto& m : records(49, 51)) mount(std::move(m));
    ASSERT_EQ(store.get_visible_range(), Range(50, 100));
    for (auto& m : records(5, 100)) mount(std::move(m));
    EXPECT_EQ(store.get_visible_range(), Range(50, 105));  // held open by the stream
    EXPECT_EQ(mounted, store.visible_count());
    // The stream ends: the next mount prunes back to fifty.
    ASSERT_TRUE(store.update_message("m50", Value{{"content", "final text"}, {"is_streaming", false}}));
    store.set_active_message(std::nullopt);
    mount(user("m105"));
    EXPECT_EQ(store.get_visible_range(), Range(56, 106));
    EXPECT_EQ(mounted, 50u);
    EXPECT_EQ(store.get_message("m50")->content, "final text");
    EXPECT_FALSE(store.get_message("m50")->is_streaming);
}

}  // namespace agent_message_store_test
