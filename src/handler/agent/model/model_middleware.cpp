/*
 * Implements the two model-call middlewares and the argument repair they use.
 * ConfigurableModelMiddleware reads "model" and "model_params" from the run's context, creates a
 * model through its factory only when the current one does not answer to the spec, lays the params
 * over the request's settings, strips Anthropic-only settings for other providers and rewrites the
 * prompt's identity section; a model that cannot be created leaves the request as it was.
 * ToolCallRepairMiddleware passes each invalid call's raw arguments to repair_tool_call_args,
 * whose rewrites scan text as UTF-8 code points through utf8proc.
 */
#include "handler/agent/model/model_middleware.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/model/model_identity.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("agent.model_middleware"); }

// Settings only Anthropic's models understand.
const char* const ANTHROPIC_ONLY_SETTINGS[] = {"cache_control"};

// One code point of UTF-8 text at `i`: its value and length (an invalid byte
// counts as one code point that is neither blank nor digit).
std::pair<int32_t, size_t> code_point(const std::string& s, size_t i) {
    // utf8proc_iterate returns the bytes read or a negative error; a non-positive result becomes
    // cp -1 with length 1, so every scanning loop still advances at least one byte.
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<size_t>(n)};
}

// White space as a Unicode regular expression's \s sees it.
bool is_blank(int32_t cp) {
    if (cp < 0) return false;
    // ASCII and Latin-1 controls and separators are listed directly, 0x1c to 0x1f included; above
    // 0x7f the Unicode space, line and paragraph separator categories decide.
    if ((cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0) return true;
    if (cp < 0x80) return false;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// A decimal digit as \d sees it (any script's).
bool is_digit(int32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    return cp >= 0x80 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND;
}

size_t skip_blanks(const std::string& s, size_t i) {
    while (i < s.size()) {
        auto [cp, n] = code_point(s, i);
        if (!is_blank(cp)) break;
        i += n;
    }
    return i;
}

// ^(\s*)\d+\s+ -> \1 at every line start (a line starts at the text's start
// and after each line feed).
std::string drop_line_numbers(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    bool line_start = true;
    while (i < s.size()) {
        if (line_start) {
            size_t lead_end = skip_blanks(s, i);
            size_t j = lead_end;
            while (j < s.size()) {
                auto [cp, n] = code_point(s, j);
                if (!is_digit(cp)) break;
                j += n;
            }
            // Digits must be present and at least one blank must follow them; "12abc" or a line of
            // only blanks is copied unchanged.
            if (j > lead_end) {
                size_t k = skip_blanks(s, j);
                if (k > j) {
                    // The leading blanks are kept and the number with its following blanks
                    // dropped: "  12  {" becomes "  {".
                    out.append(s, i, lead_end - i);
                    i = k;
                    // The blanks after the number may swallow the line feed itself; the next line
                    // then still counts as starting, so "3\n4 x" becomes "x".
                    line_start = s[k - 1] == '\n';
                    continue;
                }
            }
        }
        auto [cp, n] = code_point(s, i);
        out.append(s, i, n);
        line_start = cp == '\n';
        i += n;
    }
    return out;
}

// ,\s*([}\]]) -> \1
std::string drop_trailing_commas(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ',') {
            size_t j = skip_blanks(s, i + 1);
            // The comma and every blank after it are dropped and the closing brace or bracket
            // kept: "[1,2,\n]" becomes "[1,2]". Commas before anything else stay.
            if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
                i = j;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

std::string first_chars(const std::string& s, size_t count) {
    size_t i = 0;
    // Counts code points, not bytes, so the cut never splits a multi-byte character; an invalid
    // byte counts as one.
    for (size_t k = 0; k < count && i < s.size(); ++k) i += code_point(s, i).second;
    return s.substr(0, i);
}

}  // namespace

std::optional<Value> repair_tool_call_args(const std::string& raw, std::string* error) {
    // Line numbers go first, so a comma left before a numbered closing line is still caught by the
    // second pass: "{\"a\":1,\n 9 }" becomes "{\"a\":1,\n }" and then "{\"a\":1}".
    std::string text = drop_trailing_commas(drop_line_numbers(raw));
    // The non-throwing parse yields a discarded value on bad input instead of an exception.
    Value parsed = Value::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        if (error) *error = "the repaired arguments are still not valid JSON";
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        if (error) *error = "the repaired arguments are not a JSON object";
        return std::nullopt;
    }
    return parsed;
}

ConfigurableModelMiddleware::ConfigurableModelMiddleware(ModelFactory factory) : factory_(std::move(factory)) {
    // With no factory given, specs go to create_model with empty extra kwargs and no profile
    // overrides.
    if (!factory_) factory_ = [](const std::string& spec) { return create_model(spec); };
}

ModelRequest ConfigurableModelMiddleware::apply_overrides(const ModelRequest& request) const {
    if (!request.runtime) return request;
    const Value& ctx = request.runtime->context();
    if (!ctx.is_object()) return request;

    std::optional<ModelResult> created;
    if (ctx.contains("model") && ctx["model"].is_string() && !ctx["model"].get<std::string>().empty()) {
        std::string spec = ctx["model"].get<std::string>();
        // A model is created only when there is none or the current one does not answer to the
        // spec, so repeating the current spec creates nothing.
        if (!request.model || !request.model->answers_to(spec)) {
            try {
                created = factory_(spec);
            } catch (const ModelConfigError& e) {
                // A creation error is logged and the whole request is returned as it was,
                // model_params included.
                log().error(fmt::format("Failed to resolve runtime model override '{}'; continuing with current model\n{}: {}",
                                        spec, e.kind(), e.what()));
                return request;
            }
        }
    }
    std::optional<Value> settings;
    if (ctx.contains("model_params") && ctx["model_params"].is_object() && !ctx["model_params"].empty()) {
        // model_params are laid key by key over the request's own settings; a param with the same
        // key replaces the setting.
        Value s = request.settings.is_object() ? request.settings : Value::object();
        for (auto it = ctx["model_params"].begin(); it != ctx["model_params"].end(); ++it) s[it.key()] = *it;
        settings = std::move(s);
    }
    if (!created && !settings) return request;

    // Only when switching to a non-Anthropic model: keys of ANTHROPIC_ONLY_SETTINGS are erased
    // from the settings that would be in force, and `settings` is replaced only if a key was
    // actually removed.
    if (created && created->model && created->model->provider() != "anthropic") {
        Value in_force = settings ? *settings : request.settings;
        bool removed = false;
        if (in_force.is_object()) {
            for (const char* key : ANTHROPIC_ONLY_SETTINGS) removed |= in_force.erase(key) > 0;
        }
        if (removed) settings = std::move(in_force);
    }

    ModelOverride o;
    if (created) {
        o.model = created->model;
        std::string prompt = request.system_prompt_text();
        if (!prompt.empty()) {
            std::string section = build_model_identity_section(created->model_name, created->provider,
                                                               created->context_limit, created->unsupported_modalities);
            // The prompt stays as it is when it holds no heading followed by two line feeds, or
            // when the new section equals the old one; the override then carries no system prompt.
            std::string updated = replace_model_identity(prompt, section);
            if (updated != prompt) {
                o.system_prompt = updated;
            } else if (prompt.find(MODEL_IDENTITY_HEADING) != std::string::npos) {
                log().warning(fmt::format(
                    "System prompt contains '### Model Identity' but regex did not match; identity section was NOT "
                    "updated for model '{}'. The regex may be out of sync with the prompt template.",
                    created->model_name));
            }
        }
    }
    if (settings) o.settings = std::move(settings);
    return request.override(o);
}

ModelResponse ConfigurableModelMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    return next(apply_overrides(request));
}

ModelResponse ToolCallRepairMiddleware::repair_response(const ModelResponse& response) {
    const Message* ai = response.ai();
    if (!ai || ai->invalid_tool_calls.empty()) return response;
    std::vector<ToolCall> calls = ai->tool_calls;
    std::vector<InvalidToolCall> still_invalid;
    bool repaired_any = false;
    for (const auto& bad : ai->invalid_tool_calls) {
        // Arguments made only of white space are not repaired and stay invalid.
        if (bad.args.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            still_invalid.push_back(bad);
            continue;
        }
        std::string error;
        if (auto args = repair_tool_call_args(bad.args, &error)) {
            log().info(fmt::format("Repaired invalid tool call '{}' (id={})", bad.name, bad.id));
            // Repaired calls are appended after the calls the model already made valid, keeping
            // each call's id and name.
            calls.push_back(ToolCall{bad.id, bad.name, std::move(*args)});
            repaired_any = true;
        } else {
            log().warning(fmt::format("Could not repair invalid tool call '{}' (id={}): {}", bad.name, bad.id,
                                      first_chars(bad.args, 200)));
            still_invalid.push_back(bad);
        }
    }
    if (!repaired_any) return response;
    // The ai message is copied with both call lists rebuilt and put in place of the response's
    // first result; the original message object is not edited.
    Message copy = *ai;
    copy.tool_calls = std::move(calls);
    copy.invalid_tool_calls = std::move(still_invalid);
    ModelResponse out = response;
    out.result[0] = make_message(std::move(copy));
    return out;
}

ModelResponse ToolCallRepairMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    return repair_response(next(request));
}

}  // namespace vxdiag::agent
