#pragma once
// Completion for the chat input, free of any widget: controllers see plain
// text and a cursor (byte offsets into the UTF-8 text) and talk to a small
// view interface that the chat input implements. Two triggers: slash
// commands (text starting with "/", scored against the command table and
// the skill commands) and file mentions (an at sign followed by part of a
// path, scored against the project's files). The manager routes text
// changes and keys to the first controller that wants the text.
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/agent/tui/command_registry.hpp"

namespace vxdiag::agent {

// How a controller handled a key.
enum class CompletionResult { IGNORED, HANDLED, SUBMIT };
// "ignored", "handled" or "submit".
std::string_view completion_result_value(CompletionResult result);

// (label, description): "/help" and its description, "@src/a.cpp" and "cpp".
using Suggestion = std::pair<std::string, std::string>;

inline constexpr size_t MAX_SUGGESTIONS = 10;
inline constexpr double MIN_SLASH_FUZZY_SCORE = 25;
inline constexpr size_t MIN_DESC_SEARCH_LEN = 2;
inline constexpr size_t MAX_FALLBACK_FILES = 1000;
inline constexpr double MIN_FUZZY_SCORE = 15;
inline constexpr double MIN_FUZZY_RATIO = 0.4;
// Seconds `git ls-files` may take before the directory walk is used.
inline constexpr double GIT_LS_FILES_TIMEOUT = 5.0;

// 2·M / T over code points, M the characters of the matching blocks
// (longest block first, the earliest of equals, then both sides); when `b`
// has 200 characters or more, its characters that occur more than
// len/100 + 1 times seed no block. 1 for two empty texts.
double similarity_ratio(std::string_view a, std::string_view b);

// What a controller shows through; positions are the controller's.
class CompletionView {
public:
    virtual ~CompletionView() = default;
    virtual void render_completion_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index) = 0;
    virtual void clear_completion_suggestions() = 0;
    virtual void replace_completion_range(size_t start, size_t end, const std::string& replacement) = 0;
};

class CompletionController {
public:
    virtual ~CompletionController() = default;
    virtual bool can_handle(std::string_view text, size_t cursor) const = 0;
    virtual void on_text_changed(std::string_view text, size_t cursor) = 0;
    // `key` as the toolkit names it: "tab", "enter", "up", "down", "escape".
    virtual CompletionResult on_key(std::string_view key, std::string_view text, size_t cursor) = 0;
    // Clears the suggestions shown (and tells the view); nothing when none are.
    virtual void reset() = 0;

    const std::vector<Suggestion>& suggestions() const { return suggestions_; }
    size_t selected_index() const { return selected_index_; }

protected:
    explicit CompletionController(CompletionView* view) : view_(view) {}
    void show(std::vector<Suggestion> suggestions);
    void clear_shown();
    // Down (+1) / Up (-1) with wrap-around, rendered again.
    void move_selection(int step);

    CompletionView* view_;
    std::vector<Suggestion> suggestions_;
    size_t selected_index_ = 0;
};

// Slash commands: (command, description, hidden keywords) entries.
class SlashCommandController : public CompletionController {
public:
    SlashCommandController(std::vector<CompletionEntry> commands, CompletionView* view);
    void update_commands(std::vector<CompletionEntry> commands);
    const std::vector<CompletionEntry>& commands() const { return commands_; }

    bool can_handle(std::string_view text, size_t cursor) const override;
    void on_text_changed(std::string_view text, size_t cursor) override;
    CompletionResult on_key(std::string_view key, std::string_view text, size_t cursor) override;
    void reset() override;

    // The score of one command for a lower-case search (0: dropped).
    static double score(const CompletionEntry& command, std::string_view search);

private:
    std::vector<CompletionEntry> commands_;
};

// The project's files: `git ls-files` in `root` when a git program is on the
// search path and answers with status 0 within the time limit; otherwise the
// regular files at depth 1 to 4 below `root`, depth by depth, none of whose
// components below the root is hidden, at most 1000. A stop request ends the
// git child and gives an empty list.
std::vector<std::string> list_project_files(const std::string& root, std::stop_token stop = {});

// File mentions. The file list is built once (warm_cache, or on first use)
// and kept; warm_cache may run on another thread.
class FuzzyFileController : public CompletionController {
public:
    explicit FuzzyFileController(CompletionView* view, std::optional<std::string> cwd = std::nullopt);

    const std::string& cwd() const { return cwd_; }
    // The nearest ancestor of the working directory (itself included) that
    // holds ".git", else the working directory.
    const std::string& project_root() const { return project_root_; }

    // Builds the file list when there is none; never throws.
    void warm_cache();
    // Ends a listing under way (its result is not kept); for the owner that
    // goes away.
    void cancel() { stop_.request_stop(); }
    void refresh_cache();
    bool cache_ready() const;
    // The file list, built now when absent.
    std::vector<std::string> files();

    bool can_handle(std::string_view text, size_t cursor) const override;
    void on_text_changed(std::string_view text, size_t cursor) override;
    CompletionResult on_key(std::string_view key, std::string_view text, size_t cursor) override;
    void reset() override;

    // The score of one candidate for a lower-case query (below 15: dropped).
    static double score(std::string_view candidate, std::string_view query);
    // The suggestions for a search (the text after the at sign).
    std::vector<Suggestion> suggestions_for(std::string_view search);
    // What applying a suggestion inserts: the mention that parse_file_mentions
    // reads back as the same file, from the working directory.
    std::string mention_for(std::string_view label) const;

private:
    std::shared_ptr<const std::vector<std::string>> file_list();

    std::string cwd_, project_root_;
    std::stop_source stop_;
    mutable std::mutex mu_;
    std::shared_ptr<const std::vector<std::string>> cache_;
};
using PathCompletionController = FuzzyFileController;

// Routes to the first controller that can handle the text.
class MultiCompletionManager {
public:
    explicit MultiCompletionManager(std::vector<CompletionController*> controllers);
    void on_text_changed(std::string_view text, size_t cursor);
    CompletionResult on_key(std::string_view key, std::string_view text, size_t cursor);
    void reset();
    CompletionController* active() const { return active_; }

private:
    std::vector<CompletionController*> controllers_;
    CompletionController* active_ = nullptr;
};

}  // namespace vxdiag::agent
