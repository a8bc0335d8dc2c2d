/*
 * Provides completion for the chat input through two controllers and a manager that picks one
 * controller on each text change. The slash controller scores command entries against the text
 * between "/" and the cursor. The file controller scores a cached project file list against the
 * text between the last at sign and the cursor. Both keep their suggestions and selection in the
 * shared base, which renders through the view when there is one and clears on reset. The file list
 * comes from git ls-files or a depth-limited walk, and is stored once under a mutex, either by
 * warm_cache on another thread or by file_list on first use.
 */
#include "handler/agent/tui/completion.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/ssh_client/shell_process.hpp"
#include "common/tool/find_program.hpp"
#include "common/tool/sequence_matcher.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "handler/agent/tui/input_parsing.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& logger() { return agent_logger("zorvane_cli.completion"); }

// Decoding to code points lets the similarity ratio compare characters rather than bytes, so "é"
// counts once.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        CodePoint cp = decode_code_point(text, pos);
        // A byte that is no UTF-8 stands for itself, apart from every character.
        out.push_back(cp.valid ? cp.value : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(text[pos])));
        // At least one byte is consumed per step, so a decode that reports no length still moves
        // on.
        pos += std::max<size_t>(cp.length, 1);
    }
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is two bytes and counts
// as one.
size_t length_in_code_points(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// True when any slash-separated component starts with a dot: "src/.cache/x" is hidden, "a..b/c" is
// not. The loop runs until start passes the end, so the last component is checked too; empty
// components from "//" are skipped.
bool has_hidden_component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start && path[start] == '.') return true;
        start = slash + 1;
    }
    return false;
}

// The extension of the last component in lower case without its dot, or
// "file" (a name that only starts with a dot has none).
std::string type_hint(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    // Examples: "src/A.CPP" gives "cpp", while ".bashrc" and "notes." give "file".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "file";
    return utf8_lower(name.substr(dot + 1));
}

// The at sign of the mention the cursor is in, when completion applies.
std::optional<size_t> mention_at(std::string_view text, size_t cursor) {
    // Example: "see @src/ma" with the cursor at the end gives 4. Only a plain space between the at
    // sign and the cursor ends the mention. A cursor at 0 or past the text gives none.
    if (cursor == 0 || cursor > text.size()) return std::nullopt;
    std::string_view before = text.substr(0, cursor);
    const size_t at = before.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    if (before.substr(at).find(' ') != std::string_view::npos) return std::nullopt;
    return at;
}

// Breadth-first: level holds the directories at one depth with their relative paths, and next
// collects those one level below. Files come sorted by name within each directory and depth by
// depth, so shallow files fill the 1000-entry limit first.
std::vector<std::string> walk_project(const fs::path& root) {
    std::vector<std::string> out;
    std::vector<std::pair<fs::path, std::string>> level{{root, ""}};
    for (int depth = 1; depth <= 4 && !level.empty(); ++depth) {
        std::vector<std::pair<fs::path, std::string>> next;
        for (const auto& [dir, rel] : level) {
            std::error_code ec;
            fs::directory_iterator it(dir, fs::directory_options::none, ec);
            // Any error opening or stepping through a directory ends the whole walk with what was
            // found so far.
            if (ec) return out;
            std::vector<fs::directory_entry> entries;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) return out;
                entries.push_back(*it);
            }
            if (ec) return out;
            std::sort(entries.begin(), entries.end(),
                      [](const auto& x, const auto& y) { return x.path().filename() < y.path().filename(); });
            for (const auto& e : entries) {
                const std::string name = e.path().filename().string();
                // Hidden entries are skipped, so hidden directories are never entered.
                if (name.empty() || name[0] == '.') continue;
                const std::string path = rel.empty() ? name : rel + "/" + name;
                // The status check follows symbolic links. A failed check sets ec, so the entry is
                // neither listed nor entered; clearing ec below keeps that failure from affecting
                // the next entry.
                if (e.is_regular_file(ec)) {
                    out.push_back(path);
                    if (out.size() >= MAX_FALLBACK_FILES) return out;
                } else if (!ec && depth < 4 && e.is_directory(ec)) {
                    next.emplace_back(e.path(), path);
                }
                ec.clear();
            }
        }
        level = std::move(next);
    }
    return out;
}

}  // namespace

std::string_view completion_result_value(CompletionResult result) {
    switch (result) {
        case CompletionResult::HANDLED:
            return "handled";
        case CompletionResult::SUBMIT:
            return "submit";
        case CompletionResult::IGNORED:
            break;
    }
    return "ignored";
}

double similarity_ratio(std::string_view a, std::string_view b) {
    return SequenceMatcher::of_code_points(code_points(a), code_points(b)).ratio();
}

// ---------------------------------------------------------------- controller

void CompletionController::show(std::vector<Suggestion> suggestions) {
    // An empty list means there is nothing to complete: the controller's reset clears whatever was
    // shown.
    if (suggestions.empty()) return reset();
    suggestions_ = std::move(suggestions);
    // Every new list starts with its first suggestion selected.
    selected_index_ = 0;
    if (view_) view_->render_completion_suggestions(suggestions_, selected_index_);
}

void CompletionController::clear_shown() {
    // When nothing is shown, the view is not told again.
    if (suggestions_.empty()) return;
    suggestions_.clear();
    selected_index_ = 0;
    if (view_) view_->clear_completion_suggestions();
}

void CompletionController::move_selection(int step) {
    const size_t n = suggestions_.size();
    // Called only after on_key found suggestions, so n is not zero. Adding n before subtracting
    // keeps the unsigned index from wrapping: with 3 suggestions, Up from 0 gives (0 + 3 - 1) % 3
    // = 2.
    selected_index_ = step > 0 ? (selected_index_ + 1) % n : (selected_index_ + n - 1) % n;
    if (view_) view_->render_completion_suggestions(suggestions_, selected_index_);
}

// ---------------------------------------------------------------- slash commands

SlashCommandController::SlashCommandController(std::vector<CompletionEntry> commands, CompletionView* view)
    : CompletionController(view), commands_(std::move(commands)) {}

void SlashCommandController::update_commands(std::vector<CompletionEntry> commands) {
    commands_ = std::move(commands);
    // Clears suggestions that were drawn from the old table.
    reset();
}

bool SlashCommandController::can_handle(std::string_view text, size_t cursor) const {
    (void)cursor;
    // The cursor is ignored: any text starting with "/" belongs here, even once a space is typed;
    // on_text_changed then resets.
    return text.starts_with('/');
}

// Scores in fixed tiers on the lower-case name without its slashes: 200 for a prefix match, 150
// for a match anywhere in the name. Searches of two or more code points also try each hidden
// keyword (120) and the description: 110 when the match starts it or follows a space, 90
// elsewhere. Last comes the larger of 60 times the name ratio and 30 times the description ratio,
// kept only at 25 or more; a description ratio alone must reach about 0.84. Example: "co" scores
// "/use" 120 through its keyword "config".
double SlashCommandController::score(const CompletionEntry& command, std::string_view search) {
    std::string_view bare = command.name;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    const std::string name = utf8_lower(bare);
    const std::string description = utf8_lower(command.description);
    if (name.starts_with(search)) return 200;
    if (name.find(search) != std::string::npos) return 150;
    if (length_in_code_points(search) >= MIN_DESC_SEARCH_LEN) {
        const std::string keywords = utf8_lower(command.hidden_keywords);
        size_t start = 0;
        // Splits the keywords on blanks, tabs and line breaks; the end > start test skips the
        // empty pieces that repeated separators leave.
        while (start < keywords.size()) {
            size_t end = keywords.find_first_of(" \t\n", start);
            if (end == std::string::npos) end = keywords.size();
            if (end > start && std::string_view(keywords).substr(start, end - start).find(search) != std::string_view::npos)
                return 120;
            start = end + 1;
        }
        const size_t at = description.find(search);
        if (at != std::string::npos) return at == 0 || description[at - 1] == ' ' ? 110 : 90;
    }
    const double fuzzy = std::max(60 * similarity_ratio(search, name), 30 * similarity_ratio(search, description));
    return fuzzy >= MIN_SLASH_FUZZY_SCORE ? fuzzy : 0;
}

void SlashCommandController::on_text_changed(std::string_view text, size_t cursor) {
    if (cursor > text.size() || !text.starts_with('/')) return reset();
    // The search is the text between "/" and the cursor, so only what lies before the cursor
    // counts.
    const std::string search = utf8_lower(text.substr(1, cursor > 0 ? cursor - 1 : 0));
    // A space means arguments are being typed, so nothing is suggested.
    if (search.find(' ') != std::string::npos) return reset();
    std::vector<Suggestion> out;
    if (search.empty()) {
        // With only "/" typed, the first 10 commands are offered in table order.
        for (const auto& c : commands_) {
            if (out.size() >= MAX_SUGGESTIONS) break;
            out.emplace_back(c.name, c.description);
        }
    } else {
        std::vector<std::pair<double, const CompletionEntry*>> scored;
        for (const auto& c : commands_)
            if (double s = score(c, search); s > 0) scored.emplace_back(s, &c);
        // The stable sort keeps table order among equal scores.
        std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (size_t i = 0; i < scored.size() && i < MAX_SUGGESTIONS; ++i)
            out.emplace_back(scored[i].second->name, scored[i].second->description);
    }
    show(std::move(out));
}

CompletionResult SlashCommandController::on_key(std::string_view key, std::string_view text, size_t cursor) {
    (void)text;
    if (suggestions_.empty()) return CompletionResult::IGNORED;
    if (key == "tab" || key == "enter") {
        const std::string label = suggestions_[std::min(selected_index_, suggestions_.size() - 1)].first;
        // Replaces everything from the start of the text to the cursor with the chosen command.
        // The search holds no space, so that span is exactly the command word typed so far.
        if (view_) view_->replace_completion_range(0, cursor, label);
        reset();
        // Enter also asks the caller to submit; Tab only completes.
        return key == "enter" ? CompletionResult::SUBMIT : CompletionResult::HANDLED;
    }
    if (key == "down" || key == "up") {
        move_selection(key == "down" ? 1 : -1);
        return CompletionResult::HANDLED;
    }
    if (key == "escape") {
        reset();
        return CompletionResult::HANDLED;
    }
    // Any other key falls through to the input, so typing goes on.
    return CompletionResult::IGNORED;
}

void SlashCommandController::reset() { clear_shown(); }

// ---------------------------------------------------------------- files

std::vector<std::string> list_project_files(const std::string& root, std::stop_token stop) {
    // Without git on the search path, the directory walk is used directly.
    if (auto git = find_on_path("git")) {
        try {
            ProcessOptions options;
            options.stop = stop;
            options.cwd = root;
            options.timeout = GIT_LS_FILES_TIMEOUT;
            options.env = child_environment();
            // A repository's own configuration never names a program that a
            // listing runs. Names come NUL-separated (-z): exactly as they
            // are on disk, never quoted or escaped, whatever characters
            // they hold.
            ProcessResult r = run_process({*git, "-c", "core.fsmonitor=false", "ls-files", "-z"}, options);
            // On a timeout, an interruption, a cancellation or a non-zero status, git's output is
            // not used.
            if (!r.timed_out && !r.interrupted && !r.cancelled && r.exit_status == 0) {
                std::vector<std::string> out;
                std::string_view rest = r.out;
                while (!rest.empty()) {
                    const size_t end = rest.find('\0');
                    std::string_view name = rest.substr(0, end);
                    // Names are cut at each NUL. An empty piece is dropped, and a last piece with
                    // no NUL after it is still kept.
                    if (!name.empty()) out.emplace_back(name);
                    if (end == std::string_view::npos) break;
                    rest.remove_prefix(end + 1);
                }
                return out;
            }
            // A stop request gives an empty list instead of a walk.
            if (stop.stop_requested()) return {};
            logger().debug(fmt::format("git ls-files gave status {}; walking {}", r.exit_status, root));
        } catch (const std::exception& e) {
            logger().debug(fmt::format("git ls-files failed: {}; walking {}", e.what(), root));
        }
    }
    // The walk takes no stop token, so once it starts it runs until it ends or reaches its limit.
    return walk_project(fs::path(root));
}

FuzzyFileController::FuzzyFileController(CompletionView* view, std::optional<std::string> cwd)
    : CompletionController(view) {
    std::error_code ec;
    // An absent or empty cwd falls back to the process's current directory. If that lookup fails,
    // ec is set and the path string is empty.
    cwd_ = cwd && !cwd->empty() ? *cwd : fs::current_path(ec).string();
    std::optional<std::string> root;
    try {
        root = find_project_root(cwd_);
    } catch (const std::exception& e) {
        logger().debug(fmt::format("project root of {} not found: {}", cwd_, e.what()));
    }
    // A root search that fails or throws leaves the working directory as the root.
    project_root_ = root.value_or(cwd_);
}

// The listing runs outside the lock, so threads calling cache_ready or file_list are not held up
// while it runs.
void FuzzyFileController::warm_cache() {
    if (cache_ready()) return;
    try {
        auto list = std::make_shared<const std::vector<std::string>>(list_project_files(project_root_, stop_.get_token()));
        // A cancelled listing is not kept, so a later call lists again.
        if (stop_.stop_requested()) return;
        std::lock_guard lock(mu_);
        // Another thread's file_list may have stored a list meanwhile; the first list stored is
        // the one kept.
        if (!cache_) cache_ = std::move(list);
    } catch (const std::exception& e) {
        logger().debug(fmt::format("file list of {} failed: {}", project_root_, e.what()));
    }
}

void FuzzyFileController::refresh_cache() {
    std::lock_guard lock(mu_);
    // The next warm_cache or file_list builds the list again.
    cache_.reset();
}

bool FuzzyFileController::cache_ready() const {
    std::lock_guard lock(mu_);
    return cache_ != nullptr;
}

// Hands out the shared pointer, so a caller's list stays intact even if refresh_cache drops the
// cache meanwhile.
std::shared_ptr<const std::vector<std::string>> FuzzyFileController::file_list() {
    {
        std::lock_guard lock(mu_);
        if (cache_) return cache_;
    }
    // Listed without the lock and without a stop token, so cancel does not end this listing. If
    // another thread stored a list first, that list is returned instead.
    auto list = std::make_shared<const std::vector<std::string>>(list_project_files(project_root_));
    std::lock_guard lock(mu_);
    if (!cache_) cache_ = std::move(list);
    return cache_;
}

// Returns a copy of the list, building it first when absent.
std::vector<std::string> FuzzyFileController::files() { return *file_list(); }

bool FuzzyFileController::can_handle(std::string_view text, size_t cursor) const {
    return mention_at(text, cursor).has_value();
}

// Scores in tiers on the lower-case basename, with backslashes read as separators: 150 when the
// query starts it, 120 after "_", "-" or ".", 100 elsewhere in it. Next come matches in the full
// path: 60 at a boundary, 40 elsewhere. Last is 30 times the basename ratio when above 0.4, which
// passes the caller's cut of 15 only from a ratio of 0.5. The bonus of 1 over the length favours
// shorter paths within a tier: "main" on "src/main.cpp" scores 150 + 1/12.
double FuzzyFileController::score(std::string_view candidate, std::string_view query) {
    const std::string path = utf8_lower(candidate);
    std::string normalized = path;
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    const size_t slash = normalized.rfind('/');
    const std::string_view name = std::string_view(normalized).substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t length = length_in_code_points(candidate);
    const double bonus = length ? 1.0 / static_cast<double>(length) : 0.0;
    if (size_t at = name.find(query); at != std::string_view::npos) {
        if (at == 0) return 150 + bonus;
        const char before = name[at - 1];
        return (before == '_' || before == '-' || before == '.' ? 120 : 100) + bonus;
    }
    if (size_t at = path.find(query); at != std::string::npos) {
        const bool boundary = at == 0 || std::string_view("/_-.").find(path[at - 1]) != std::string_view::npos;
        return (boundary ? 60 : 40) + bonus;
    }
    const double ratio = similarity_ratio(query, name);
    return ratio > MIN_FUZZY_RATIO ? 30 * ratio : 0;
}

std::vector<Suggestion> FuzzyFileController::suggestions_for(std::string_view search) {
    const auto list = file_list();
    const std::vector<std::string>& all = *list;
    // Hidden paths are offered only when the search itself starts with a dot.
    const bool hidden = search.starts_with('.');
    std::vector<const std::string*> candidates;
    candidates.reserve(all.size());
    // A name that no mention can hand back (a line break in it, say) is not
    // offered: inserted, it would name another file or none.
    for (const auto& p : all)
        if ((hidden || !has_hidden_component(p)) && mention_path_text(p)) candidates.push_back(&p);
    std::vector<const std::string*> chosen;
    if (search.empty()) {
        // Sorts by the number of slashes, then by the lower-case path, so shallow files come first
        // and then go alphabetically: "b.txt" comes before "a/c.txt".
        std::vector<std::pair<std::pair<size_t, std::string>, const std::string*>> keyed;
        keyed.reserve(candidates.size());
        for (const auto* p : candidates)
            keyed.push_back({{static_cast<size_t>(std::count(p->begin(), p->end(), '/')), utf8_lower(*p)}, p});
        const size_t n = std::min(MAX_SUGGESTIONS, keyed.size());
        // Only the first 10 need ordering; partial_sort leaves the rest unsorted.
        std::partial_sort(keyed.begin(), keyed.begin() + static_cast<ptrdiff_t>(n), keyed.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
        for (size_t i = 0; i < n; ++i) chosen.push_back(keyed[i].second);
    } else {
        const std::string query = utf8_lower(search);
        std::vector<std::pair<double, const std::string*>> scored;
        for (const auto* p : candidates)
            if (double s = score(*p, query); s >= MIN_FUZZY_SCORE) scored.emplace_back(s, p);
        std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
        for (size_t i = 0; i < scored.size() && i < MAX_SUGGESTIONS; ++i) chosen.push_back(scored[i].second);
    }
    std::vector<Suggestion> out;
    // The label is "@" plus the path as listed, and the description is its type hint; the path
    // becomes the mention to insert only when the suggestion is applied.
    for (const auto* p : chosen) out.emplace_back("@" + *p, type_hint(*p));
    return out;
}

void FuzzyFileController::on_text_changed(std::string_view text, size_t cursor) {
    auto at = mention_at(text, cursor);
    if (!at) return reset();
    // The search is the text between the at sign and the cursor: "see @src/ma" gives "src/ma".
    show(suggestions_for(text.substr(*at + 1, cursor - *at - 1)));
}

CompletionResult FuzzyFileController::on_key(std::string_view key, std::string_view text, size_t cursor) {
    if (suggestions_.empty()) return CompletionResult::IGNORED;
    if (key == "tab" || key == "enter") {
        if (selected_index_ >= suggestions_.size()) return CompletionResult::IGNORED;
        // The at sign is found again before the cursor, and the span from it to the cursor is
        // replaced.
        const size_t at = text.substr(0, std::min(cursor, text.size())).rfind('@');
        if (at == std::string_view::npos) return CompletionResult::IGNORED;
        const std::string label = suggestions_[selected_index_].first;
        if (view_) view_->replace_completion_range(at, cursor, mention_for(label));
        reset();
        // Enter completes a mention without submitting: this returns HANDLED, where the slash
        // controller returns SUBMIT.
        return CompletionResult::HANDLED;
    }
    if (key == "down" || key == "up") {
        move_selection(key == "down" ? 1 : -1);
        return CompletionResult::HANDLED;
    }
    if (key == "escape") {
        reset();
        return CompletionResult::HANDLED;
    }
    return CompletionResult::IGNORED;
}

std::string FuzzyFileController::mention_for(std::string_view label) const {
    std::string_view path = label.substr(label.starts_with('@') ? 1 : 0);
    // The reader takes a mention from the working directory, the list is
    // of the project root: the path is made relative to the former.
    std::string relative(path);
    // Example: root "/r", working directory "/r/sub" and path "src/a.cpp" give "../src/a.cpp". The
    // lexical operations work on the text alone and touch no file.
    if (project_root_ != cwd_) {
        const fs::path rel = (fs::path(project_root_) / fs::path(path)).lexically_normal().lexically_relative(
            fs::path(cwd_).lexically_normal());
        if (!rel.empty()) relative = rel.generic_string();
    }
    // When no mention can express the relative path, the label is inserted unchanged.
    if (auto text = mention_path_text(relative)) return "@" + *text;
    return std::string(label);
}

void FuzzyFileController::reset() { clear_shown(); }

// ---------------------------------------------------------------- manager

MultiCompletionManager::MultiCompletionManager(std::vector<CompletionController*> controllers)
    : controllers_(std::move(controllers)) {}

void MultiCompletionManager::on_text_changed(std::string_view text, size_t cursor) {
    // The first controller, in constructor order, whose can_handle accepts the text wins.
    CompletionController* candidate = nullptr;
    for (auto* c : controllers_)
        if (c->can_handle(text, cursor)) {
            candidate = c;
            break;
        }
    if (!candidate) {
        // When no controller wants the text, the active controller's suggestions are cleared.
        if (active_) active_->reset();
        active_ = nullptr;
        return;
    }
    if (candidate != active_) {
        // Switching controllers clears the previous controller's suggestions, so its list does not
        // stay shown.
        if (active_) active_->reset();
        active_ = candidate;
    }
    candidate->on_text_changed(text, cursor);
}

CompletionResult MultiCompletionManager::on_key(std::string_view key, std::string_view text, size_t cursor) {
    // Keys go only to the active controller; with none active, the key is ignored.
    return active_ ? active_->on_key(key, text, cursor) : CompletionResult::IGNORED;
}

void MultiCompletionManager::reset() {
    if (active_) active_->reset();
    active_ = nullptr;
}

}  // namespace vxdiag::agent
