/*
 * Performs an offload on request. It builds the model from the request's spec, lets the Summarizer
 * choose a cutoff over the conversation as the prior event shapes it, summarises everything before
 * that cutoff, and saves those messages to the backend. It returns a new summarisation event
 * together with token figures. A cutoff of 0 means nothing lies outside the retention budget, and
 * the result is then OffloadThresholdNotMet with the budget text from format_offload_limit. The
 * thread itself is never touched here.
 */
#include "handler/agent/graph/offload.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/session/session_stats.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.offload"); }

}  // namespace

// A "fraction" policy becomes a token count when a context limit is known, and never less than 1:
// 0.1 of 200000 gives 20000. Without a limit it becomes a rounded percentage: 0.1 gives "10% of
// context window". An unrecognised kind falls back to generic text.
std::string format_offload_limit(const ContextSize& keep, const std::optional<int64_t>& context_limit) {
    if (keep.kind == "messages") {
        auto n = static_cast<int64_t>(keep.value);
        return fmt::format("last {} {}", n, n == 1 ? "message" : "messages");
    }
    if (keep.kind == "tokens") return format_token_count(static_cast<int64_t>(keep.value)) + " tokens";
    if (keep.kind == "fraction") {
        if (context_limit) {
            auto n = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(*context_limit) * keep.value));
            return format_token_count(n) + " tokens";
        }
        return fmt::format("{}% of context window", static_cast<int64_t>(std::nearbyint(keep.value * 100)));
    }
    return "current retention threshold";
}

OffloadOutcome perform_offload(const OffloadRequest& req) {
    std::shared_ptr<ChatModel> model;
    // Any failure to create the model, including a null model, becomes an OffloadModelError whose
    // text carries the underlying message.
    try {
        model = create_model(req.model_spec, Value::object(), req.profile_overrides).model;
        if (!model) throw std::runtime_error("no model was made");
    } catch (const std::exception& e) {
        throw OffloadModelError(std::string("Offload requires a working model configuration: ") + e.what());
    }
    // The caller's context limit overrides max_input_tokens in the model's profile. It is written
    // only when that entry is absent, not an integer, or different. This happens before the
    // Summarizer is made from this model.
    if (req.context_limit) {
        Value& profile = model->profile();
        if (!profile.is_object()) profile = Value::object();
        const Value* current = profile.contains("max_input_tokens") ? &profile["max_input_tokens"] : nullptr;
        if (!current || !current->is_number_integer() || current->get<int64_t>() != *req.context_limit)
            profile["max_input_tokens"] = *req.context_limit;
    }

    Summarizer summarizer(model);
    BackendPtr backend = req.backend;
    if (!backend) {
        // Virtual paths keep the history file under the current directory
        // rather than at the file system's root.
        log().info("No backend given for the offload; using a file backend over the current directory");
        backend = std::make_shared<FileBackend>(std::filesystem::current_path().string(), true);
    }

    // The cutoff is counted on the effective list, meaning the stored messages with the prior
    // event applied, not on the raw stored list.
    auto effective = Summarizer::apply_event(req.messages, req.prior_event);
    size_t cutoff = summarizer.cutoff_index(effective);
    if (cutoff == 0) {
        OffloadThresholdNotMet not_met;
        not_met.conversation_tokens = Summarizer::approx_tokens(effective);
        not_met.total_context_tokens = req.total_context_tokens;
        not_met.context_limit = req.context_limit;
        not_met.budget_str = format_offload_limit(summarizer.keep(), req.context_limit);
        return not_met;
    }
    // The older messages are summarised and saved to the history file, while kept messages stay
    // verbatim. tokens_before is the sum of the two parts.
    std::vector<MessagePtr> older(effective.begin(), effective.begin() + static_cast<std::ptrdiff_t>(cutoff));
    std::vector<MessagePtr> kept(effective.begin() + static_cast<std::ptrdiff_t>(cutoff), effective.end());
    const int64_t older_tokens = Summarizer::approx_tokens(older);
    const int64_t kept_tokens = Summarizer::approx_tokens(kept);
    const int64_t tokens_before = older_tokens + kept_tokens;

    // The summary is made before anything is saved, so a summary call that throws leaves the
    // backend untouched.
    std::string summary = summarizer.summarize(older);

    OffloadResult result;
    // A nullopt result means saving failed: the offload still goes on, but carries
    // OFFLOAD_WARNING. An empty path is treated as no file, so the event's file_path ends up null.
    std::optional<std::string> file = offload_messages_to_backend(older, req.thread_id, *backend);
    if (!file) {
        result.offload_warning = OFFLOAD_WARNING;
        log().error("Conversation history of thread " + req.thread_id + " could not be saved during offload");
    } else if (file->empty()) {
        file.reset();
    }

    MessagePtr message = Summarizer::summary_message(summary, file);
    const int64_t summary_tokens = Summarizer::approx_tokens(*message);
    const int64_t tokens_after = summary_tokens + kept_tokens;
    int64_t pct = 0;
    // The percentage is rounded, e.g. 10000 tokens before and 2500 after give 75. It is negative
    // when the summary outgrows what it replaced. It stays 0 for an empty conversation, which
    // avoids dividing by zero.
    if (tokens_before > 0)
        pct = static_cast<int64_t>(std::nearbyint(static_cast<double>(tokens_before - tokens_after) /
                                                  static_cast<double>(tokens_before) * 100.0));
    // The note is added after counting: the figures do not include it.
    Message noted = *message;
    // A copy of the summary message gets the statistics note appended, and make_message wraps that
    // copy as the message the event stores.
    noted.content = message->text() +
                    fmt::format("\n\n{} messages were offloaded ({} \u2192 {} tokens). Total context: {} \u2192 {} "
                                "tokens ({}% decrease), {} messages unchanged.",
                                older.size(), format_token_count(older_tokens), format_token_count(summary_tokens),
                                format_token_count(tokens_before), format_token_count(tokens_after), pct, kept.size());
    message = make_message(std::move(noted));

    // The cutoff indexes the effective list, so it goes through Summarizer::state_cutoff together
    // with the prior event before it enters the new event.
    result.new_event = summarization_event(Summarizer::state_cutoff(req.prior_event, cutoff), message, file);
    result.messages_offloaded = static_cast<int64_t>(older.size());
    result.messages_kept = static_cast<int64_t>(kept.size());
    result.tokens_before = tokens_before;
    result.tokens_after = tokens_after;
    result.pct_decrease = pct;
    return result;
}

}  // namespace vxdiag::agent
