/*
 * Fills console REST paths with percent-encoded identifiers and follows one console task. A Task
 * fetches its record over HTTP with basic authentication as soon as it is built, merging the
 * answer's "data" members onto default fields. wait_done then fetches repeatedly, retrying a
 * FAILED task up to the permit found by its name and sleeping in interruptible slices between
 * polls. It stops when the task succeeds, fails beyond its permit, cannot be fetched, or outlasts
 * max_wait.
 */
#include "common/zmc/zmc_task.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"
#include "common/service_settings.hpp"
#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "common/zmc/zmc_api.hpp"

namespace vxdiag {

namespace zmc_api {

std::string encode_segment(std::string_view id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        // A dot is kept unless the whole identifier is "." or "..", which become "%2E" and
        // "%2E%2E" so they cannot climb a path level; "a/b" becomes "a%2Fb".
        if (isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && id != "." && id != "..")) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string zmc_path(std::string_view path, std::initializer_list<std::string_view> ids) {
    std::string out;
    auto next = ids.begin();
    size_t i = 0;
    while (i < path.size()) {
        // A "%s" is replaced only while identifiers remain: host_agent with {"h 1"} gives
        // "/api/v2/compute/hosts/h%201/agent".
        if (path.compare(i, 2, "%s") == 0 && next != ids.end()) {
            out += encode_segment(*next++);
            i += 2;
        } else {
            out.push_back(path[i++]);
        }
    }
    return out;
}

}  // namespace zmc_api

namespace zmc {

namespace {

// Process-wide, so the warning appears once however many Task objects are built.
std::atomic<bool> plain_http_warned{false};

// The console's password travels in every request; over plain http anyone on
// the path can read it. Said once per run, not once per request.
void warn_plain_http(const std::string& url, const IOPtr& stdio) {
    if (url.size() < 7) return;
    std::string scheme;
    for (size_t i = 0; i < 7; ++i) scheme.push_back(static_cast<char>(tolower(static_cast<unsigned char>(url[i]))));
    // exchange(true) returns the previous flag, so only the first http URL gets past this test,
    // even across threads.
    if (scheme != "http://" || plain_http_warned.exchange(true)) return;
    std::string msg = fmt::format(
        "The management console address {} uses http://: the console user's password is sent in the clear. "
        "Use an https:// address to protect it.",
        url);
    // Without a real console, the message goes to standard error through terminal_text.
    if (stdio && !stdio->is_fake())
        stdio->warn(msg);
    else
        fprintf(stderr, "[WARN] %s\n", terminal_text(msg).c_str());
}

// Supplies defaults for every field the code reads, so name() and status() give empty text until
// the console sends them.
Value initial_fields(const std::string& id) {
    Value f = Value::object();
    f["id"] = id;
    f["cluster"] = Value::object();
    f["createTime"] = "";
    f["creator"] = Value::object();
    f["executor"] = "";
    f["name"] = "";
    f["operation"] = "";
    f["prohibitRollback"] = "";
    f["startTime"] = "";
    f["status"] = "";
    f["subtasks"] = Value::array();
    f["taskDefinitionId"] = -1;
    f["type"] = "";
    return f;
}

// Sleeps in short slices so that Ctrl-C ends the wait at once.
void pause(double seconds) {
    using clock = std::chrono::steady_clock;
    // A zero or negative length leaves `end` at or before now, so the loop does not run.
    auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    while (clock::now() < end) {
        check_interrupt();
        clock::duration left = end - clock::now();
        std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

// Converts seconds to whole milliseconds, truncating: 2.5 gives 2500, 0.0005 gives 0, and any
// value not above zero gives 0.
long to_ms(double seconds) { return seconds > 0 ? static_cast<long>(seconds * 1000) : 0; }

}  // namespace

const std::map<std::string, int>& TASK_RETRY_PERMIT() {
    static const std::map<std::string, int> permits = {{"Task retry", 3}};
    return permits;
}

ClientOptions ClientOptions::from_inner_config(const Value& inner_config, IOPtr stdio) {
    ClientOptions o;
    o.stdio = std::move(stdio);
    // Only the CA bundle comes from the configuration; the time limits keep their defaults.
    o.ca_file = ServiceSettings::from_inner_config(inner_config).ca_file;
    return o;
}

Task::Task(std::string url, std::pair<std::string, std::string> auth, std::string id, ClientOptions options,
           LogSink log)
    : url_(std::move(url)), auth_(std::move(auth)), id_(std::move(id)), options_(std::move(options)),
      log_(std::move(log)), fields_(initial_fields(id_)) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    // The plain-http warning comes before the first request, so it is shown even when that request
    // fails.
    warn_plain_http(url_, options_.stdio);
    get();
    // The permit is looked up after get because the task name only arrives in the console's
    // answer; a name absent from the table gets 0.
    auto it = TASK_RETRY_PERMIT().find(name());
    retry_permit_ = it == TASK_RETRY_PERMIT().end() ? 0 : it->second;
}

std::string Task::text_field(const char* key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? std::string() : value_text(*it);
}

// The id is encoded as one path segment, so an id containing "/" cannot reach another endpoint.
std::string Task::task_url() const { return url_ + std::string(zmc_api::task) + "/" + zmc_api::encode_segment(id_); }

void Task::log(bool warning, const std::string& line) const {
    if (log_) {
        log_(warning, line);
    } else if (warning) {
        fprintf(stderr, "%s\n", terminal_text(line).c_str());
    }
}

void Task::get() {
    HttpRequest req;
    req.url = task_url();
    req.basic_auth = auth_;
    req.ca_file = options_.ca_file;
    req.connect_timeout_ms = to_ms(options_.connect_timeout);
    req.timeout_ms = to_ms(options_.request_timeout);
    req.headers = {{"Accept", "application/json"}};
    HttpResponse resp = HttpClient::perform_checked(req);
    Value answer;
    try {
        answer = Value::parse(resp.body);
    } catch (const std::exception&) {
        throw VXDIAGException(fmt::format("the console's answer for task {} is not JSON", id_));
    }
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_object())
        throw VXDIAGException(fmt::format("the console's answer for task {} has no \"data\" object", id_));
    // Members of "data" overwrite same-named fields and add new ones; fields the answer omits keep
    // their earlier values.
    for (auto it = answer["data"].begin(); it != answer["data"].end(); ++it) fields_[it.key()] = it.value();
    // fields_ always holds "id" from initial_fields, so id_ follows the console's id when one is
    // sent and otherwise keeps its own value.
    if (fields_.contains("id")) id_ = value_text(fields_["id"]);
}

void Task::retry() {
    HttpRequest req;
    req.method = "POST";
    req.url = task_url() + "/retry";
    req.basic_auth = auth_;
    req.ca_file = options_.ca_file;
    req.connect_timeout_ms = to_ms(options_.connect_timeout);
    req.timeout_ms = to_ms(options_.request_timeout);
    HttpClient::perform(req);
}

std::string Task::wait_done(double interval) {
    const auto start = std::chrono::steady_clock::now();
    auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (true) {
        try {
            get();
        } catch (const InterruptedError&) {
            // Rethrown before the general handler below, so an interrupt ends the wait instead of
            // being logged as a failed fetch.
            throw;
        } catch (const std::exception& e) {
            log(true, fmt::format("task({}:{}) get statsu failed, error:{}", id_, name(), e.what()));
            // A failed fetch ends polling without throwing: the caller receives the status from
            // the last successful fetch, which may still be a running state.
            return status();
        }
        const std::string st = status();
        if (st == TASK_SUCCESSFUL) {
            log(false, fmt::format("task({}:{}) success", id_, name()));
            return st;
        }
        if (st == TASK_FAILED) {
            // With a permit of 3, the first three FAILED states each trigger a retry and the
            // fourth throws; a permit of 0 throws at once.
            if (retries_made_ >= retry_permit_) throw VXDIAGException(fmt::format("task failed! name:{} id:{}", name(), id_));
            retry();
            ++retries_made_;
            log(true, fmt::format("task {} failed,but allowed retry {} times, now retry {} time", name(), retry_permit_,
                                  retries_made_));
        } else {
            log(false, fmt::format("task({}:{}) not finished yet, now status {}, waiting", id_, name(), st));
        }
        // Stops before a sleep that would pass max_wait. With 3600 and an interval of 20, the wait
        // ends once more than 3580 seconds have passed; a max_wait of zero or less never stops it.
        if (options_.max_wait > 0 && waited() + interval > options_.max_wait) {
            std::string msg = fmt::format("task({}:{}) still {} after waiting {:.0f} seconds, stop waiting", id_,
                                          name(), st, waited());
            log(true, msg);
            throw TaskTimeoutError(msg);
        }
        // After a retry, the loop still sleeps a full interval before fetching again.
        pause(interval);
    }
}

}  // namespace zmc
}  // namespace vxdiag
