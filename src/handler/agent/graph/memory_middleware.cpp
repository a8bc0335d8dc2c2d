/*
 * Loads the memory files through the backend before each agent run and renders them into a "##
 * Memory" system prompt section on every model call. before_agent stores a {path: content} object
 * in the "memory_contents" channel, but only when it differs from what the state already holds.
 * wrap_model_call reads that channel from the request state instead of loading the files again, so
 * every model call in a run shows the files as they were read at its start.
 */
#include "handler/agent/graph/memory_middleware.hpp"

#include "handler/agent/runtime/prompt_sections.hpp"

namespace vxdiag::agent {
namespace {

constexpr const char* kChannel = "memory_contents";

}  // namespace

MemoryMiddleware::MemoryMiddleware(BackendPtr backend, std::vector<std::string> sources)
    : backend_(std::move(backend)), sources_(std::move(sources)) {}

std::vector<ChannelSpec> MemoryMiddleware::channels() const { return {ChannelSpec{kChannel, true}}; }

Value MemoryMiddleware::load() const {
    Value out = Value::object();
    if (sources_.empty()) return out;
    auto files = backend_->download(sources_);
    // Files with a download error are skipped. When a path appears twice in sources, only its
    // first successful download is kept, because later ones fail the contains check. Invalid UTF-8
    // in the content is replaced before it is stored.
    for (const auto& f : files)
        if (f.error.empty() && !out.contains(f.path)) out[f.path] = utf8_replace_invalid(f.content);
    return out;
}

std::optional<StateUpdate> MemoryMiddleware::before_agent(const AgentState& state, const Runtime&) {
    Value contents = load();
    const Value* old = state.get(kChannel);
    // When the freshly loaded contents equal the channel's current value, no update is returned,
    // so an unchanged set of files writes nothing to the state.
    if (old && *old == contents) return std::nullopt;
    StateUpdate u;
    u.channels[kChannel] = std::move(contents);
    return u;
}

std::string MemoryMiddleware::section(const Value& contents) const {
    // A non-object value and an empty object both give an empty section. An empty object comes
    // from no sources, or from sources that all failed to download.
    if (!contents.is_object() || contents.empty()) return {};
    std::string out =
        "## Memory\n\n"
        "The files below hold lasting instructions and knowledge of the user and of the project, read at the "
        "start of this run. Follow them unless the user says otherwise; the project's files describe the project "
        "you work in.\n"
        "When the user asks you to remember something for later sessions (a preference, a convention, a fact "
        "about their clusters), add it to `" +
        (sources_.empty() ? std::string() : sources_.front()) +
        "` with `edit_file` (or `write_file` while it is empty). Keep entries short, and never store passwords, "
        "keys or other secrets there.";
    for (auto it = contents.begin(); it != contents.end(); ++it) {
        std::string text = it.value().is_string() ? it.value().get<std::string>() : std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        out += "\n\n### `" + it.key() + "`\n\n" + (text.empty() ? std::string("(empty)") : text);
    }
    return out;
}

ModelResponse MemoryMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    auto it = request.state.find(kChannel);
    // Without the channel in the state, the request goes to the next handler unchanged.
    if (it == request.state.end()) return next(request);
    return next(with_prompt_section(request, section(*it)));
}

}  // namespace vxdiag::agent
