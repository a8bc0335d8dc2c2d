#include "app/vxdiag_origin_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/command/run_refusal.hpp"
#include "common/command/trace_id.hpp"
#include "common/errors.hpp"
#include "common/release_check.hpp"
#include "common/signals.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "telemetry/telemetry.hpp"

namespace vxdiag {

VxdiagOriginCommand::VxdiagOriginCommand(IOPtr stdio, std::string name, std::string summary)
    : BaseCommand(std::move(stdio), std::move(name), std::move(summary)) {}

BaseCommand& VxdiagOriginCommand::init(const std::vector<std::string>& cmd_words,
                                       const std::vector<std::string>& args) {
    if (is_init_) return *this;
    // Made for the command that runs, not for every command of the tree.
    trace_id_ = make_trace_id();
    BaseCommand::init(cmd_words, args);
    std::string usage = usage_template();
    if (auto p = usage.find("%s"); p != std::string::npos) usage.replace(p, 2, prev_cmd_);
    parser_.set_usage(usage);
    return *this;
}

bool VxdiagOriginCommand::is_valid_time_format(const std::string& w) {
    if (w.size() != 8 || w[2] != ':' || w[5] != ':') return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (w[i] < '0' || w[i] > '9') return false;
    return true;
}

std::vector<std::string> VxdiagOriginCommand::preprocess_argv(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (size_t i = 0; i < words.size(); ++i) {
        out.push_back(words[i]);
        if ((words[i] == "--from" || words[i] == "--to") && i + 1 < words.size()) {
            std::string value = words[++i];
            if (i + 1 < words.size() && is_valid_time_format(words[i + 1])) value += " " + words[++i];
            out.push_back(value);
        }
    }
    return out;
}

Value VxdiagOriginCommand::parse_command() {
    preprocessed_args_ = preprocess_argv(args_);
    auto result = parser_.parse_args(preprocessed_args_);
    opts_ = std::move(result.opts);
    cmds_ = std::move(result.positionals);
    return opts_;
}

void VxdiagOriginCommand::start_check() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return;
    std::string cwd = buf;
    std::string work = user_home_dir() + "/.vxdiag";
    if (cwd.rfind(work, 0) == 0) refuse("Cannot be executed in the vxdiag working directory!");
}

CommandOutcome VxdiagOriginCommand::do_leaf(VxdiagHome&) {
    throw NotImplementedError("command '" + prev_cmd_ + "' is not implemented");
}

Value VxdiagOriginCommand::masked_opts() const {
    Value masked = opts_;
    for (const auto& spec : parser_.options()) {
        if (!spec->secret || spec->dest.empty() || !masked.contains(spec->dest)) continue;
        Value& v = masked[spec->dest];
        if (!v.is_null()) v = StringUtils::mask_value(value_text(v));
    }
    // Items of --config, --env and --inner_config carry secrets in their values.
    for (const char* key : {"config", "env", "inner_config"}) {
        if (!masked.contains(key) || !masked[key].is_array()) continue;
        std::vector<std::string> items;
        for (const auto& i : masked[key]) items.push_back(value_text(i));
        masked[key] = StringUtils::mask_argv(items);
    }
    // Options not given hold null and have nothing to hide.
    Value given = Value::object();
    for (auto it = masked.begin(); it != masked.end(); ++it)
        if (!it.value().is_null()) given[it.key()] = it.value();
    Value hidden = StringUtils::mask_secret_map(given);
    for (auto it = masked.begin(); it != masked.end(); ++it)
        if (!it.value().is_null()) it.value() = hidden[it.key()];
    return masked;
}

std::string VxdiagOriginCommand::masked_command_text() const {
    std::vector<std::string> words = cmd_words_;
    words.insert(words.end(), preprocessed_args_.begin(), preprocessed_args_.end());
    std::string text;
    // A command line to copy: every word is one shell word.
    for (const auto& w : StringUtils::mask_argv(words)) text += (text.empty() ? "" : " ") + shell_quote(w);
    return text;
}

namespace {

bool silent_type_md(const Value& change_map) {
    const Value* cur = &change_map;
    for (const char* key : {"vxdiag", "logger", "silent_type"}) {
        if (!cur->is_object() || !cur->contains(key)) return false;
        cur = &(*cur)[key];
    }
    return cur->is_string() && cur->get<std::string>() == "md";
}

// What a silent caller is told when the run ended early without a reason of its own.
constexpr const char* ENDED_EARLY = "The run ended early; the trace log holds the details.";

}  // namespace

bool VxdiagOriginCommand::refusal_is_silent() const {
    if (stdio_->silent() || home_built_) return stdio_->silent();
    return silent_mode_configured(inner_config_change_map_);
}

void VxdiagOriginCommand::refuse(const std::string& reason) {
    // Silent mode keeps standard output for the result document.
    if (refusal_is_silent()) stdio_->log(ERROR, reason);
    else stdio_->error(reason);
    throw RunRefusal(1, reason, VxdiagResult::INPUT_ERROR_CODE);
}

void VxdiagOriginCommand::print_result_document(VxdiagResult& result) {
    result.set_trace_id(trace_id_);
    result.set_command(masked_command_text());
    std::string doc = silent_type_md(inner_config_change_map_) ? result.get_result_md() : result.get_result();
    bool was_silent = stdio_->silent();
    stdio_->set_silent(false);
    stdio_->print(doc);
    stdio_->set_silent(was_silent);
    document_printed_ = true;
}

void VxdiagOriginCommand::print_refusal_document(int code, const std::string& reason) {
    if (document_printed_ || !refusal_is_silent()) return;
    VxdiagResult result(code, nullptr, reason.empty() ? std::string(ENDED_EARLY) : reason);
    print_result_document(result);
}

void VxdiagOriginCommand::print_refusal_document(const ExitRequest& e) {
    if (const auto* refusal = dynamic_cast<const RunRefusal*>(&e))
        print_refusal_document(refusal->code(), refusal->reason());
    else
        print_refusal_document(VxdiagResult::INPUT_ERROR_CODE, "");
}

bool VxdiagOriginCommand::do_command() {
    // 1-2: parse errors (status 2), help (0) and the start check (1) end the
    // process before anything else happens.
    try {
        parse_command();
    } catch (const ExitRequest& e) {
        // A refused option or item keeps its status; a silent caller still gets its document.
        if (e.status() != 0) print_refusal_document(e);
        throw;
    }
    try {
        start_check();
        check_interrupt();
        // 3: the work directory's log folder and the trace log.
        // ~/.vxdiag holds the configuration with its passwords: whoever makes it
        // first makes it private.
        const std::string log_dir = user_home_dir() + "/.vxdiag/log";
        DirectoryUtil::mkdir(log_dir, 0700);
        if (enable_log()) stdio_->init_trace_logger(log_dir + "/vxdiag.log", "vxdiag", trace_id_);

        // 4
        stdio_->verbose("cmd: " + prev_cmd_);
        // Each value cut as any echoed value, so a value of megabytes is no
        // line of megabytes in the trace log.
        stdio_->verbose("opts: " + json_dumps(echoed_texts(masked_opts())));

        // 5: the cluster configuration comes from --config items, else from -c.
        std::string config_path = user_home_dir() + "/.vxdiag/config.yml";
        std::vector<std::string> config_items;
        if (opts_.contains("config") && opts_["config"].is_array())
            for (const auto& i : opts_["config"]) config_items.push_back(value_text(i));
        if (config_items.empty() && opts_.contains("c") && opts_["c"].is_string()) {
            std::string c = opts_["c"].get<std::string>();
            struct stat st;
            if (::stat(c.c_str(), &st) != 0) refuse("The option you provided with -c: " + echoed(c) + " is not exist.");
            config_path = c;
        }

        // 6-7
        std::optional<std::string> config_password;
        if (opts_.contains("config_password") && opts_["config_password"].is_string())
            config_password = opts_["config_password"].get<std::string>();
        home_built_ = true;  // from here on the console's silent flag is the one that counts
        VxdiagHome home(stdio_, config_path, inner_config_change_map_, config_items, config_password);
        std::string words;
        for (size_t i = 1; i < cmd_words_.size(); ++i) words += (words.empty() ? "" : " ") + cmd_words_[i];
        home.set_command_words(words);
        stdio_->print(std::string("vxdiag version: ") + VXDIAG_VERSION);
        home.set_options(opts_);
        home.set_cmds(cmds_);

        // 8: a failure of the handler becomes a code-500 result.
        CommandOutcome outcome = Value(nullptr);
        try {
            outcome = do_leaf(home);
        } catch (const ExitRequest&) {
            throw;
        } catch (const InterruptedError&) {
            throw;
        } catch (const VXDIAGInvalidArgs& e) {
            // The user's own mistake (an option value, a setting): said as
            // such, with the option it names, and no call for help.
            std::string msg = e.message().value_or(e.what());
            stdio_->error(msg);
            outcome = VxdiagResult::input_error(msg);
        } catch (const VXDIAGConfNotFoundException& e) {
            // Settings missing from the configuration: a failure of the run,
            // told as what to add, not as a fault to report.
            std::string msg = e.message().value_or(e.what());
            stdio_->error(msg);
            outcome = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, nullptr, msg);
        } catch (const std::exception& e) {
            stdio_->exception();
            std::string msg = std::string("command failed. Please contact Vexora community. e: ") + e.what();
            stdio_->error(msg);
            outcome = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, nullptr, msg);
        }
        check_interrupt();

        // 9: in silent mode the result document is the only output.
        bool ok = true;
        if (stdio_->silent()) {
            if (!std::holds_alternative<VxdiagResult>(outcome)) {
                stdio_->log(ERROR,
                            "The return value of the command is not VxdiagResult. Please contact Vexora community. "
                            "The return value is: " +
                                value_text(std::get<Value>(outcome)));
                outcome = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, nullptr,
                                       "The return value of the command is not VxdiagResult. Maybe the command not "
                                       "support silent. Please contact Vexora community.");
            }
            VxdiagResult& result = std::get<VxdiagResult>(outcome);
            print_result_document(result);
            ok = result.get_code() == VxdiagResult::SUCCESS_CODE;
        }

        // 10
        if (has_trace_) {
            stdio_->print("Trace ID: " + trace_id_);
            stdio_->print("If you want to view detailed vxdiag logs, please run: " +
                          shell_quote(hint_prog_.empty() ? cmd_words_.front() : hint_prog_) + " display-trace " +
                          trace_id_);
        }
        // 11-12: the usage report, then the release hint (never in silent mode).
        telemetry().put_data();
        if (!stdio_->silent()) check_new_vxdiag_version(stdio_, home.inner_config());
        return ok;
    } catch (const ExitRequest& e) {
        // Every refusal of the run (a setting, a port, the cluster file, an
        // early end) reaches a silent caller as the one result document.
        print_refusal_document(e);
        return false;
    } catch (const InterruptedError&) {
        stdio_->exception("Keyboard Interrupt");
        return false;
    } catch (const NotImplementedError&) {
        std::string msg = "command '" + prev_cmd_ + "' is not implemented";
        stdio_->exception(msg);
        print_refusal_document(VxdiagResult::SERVER_ERROR_CODE, msg);
        return false;
    } catch (const std::exception& e) {
        std::string msg = std::string("Running Error: ") + e.what();
        stdio_->exception(msg);
        print_refusal_document(VxdiagResult::SERVER_ERROR_CODE, msg);
        return false;
    }
}

}  // namespace vxdiag
