#pragma once
// One asynchronous task of the cluster management console, followed until it
// ends. Every request has a time limit, and waiting as a whole has one too,
// so a console that hangs or a task that never ends cannot hold a run.
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag::zmc {

// Task states the console reports; any other text counts as still running.
inline constexpr const char* TASK_RUNNING = "RUNNING";
inline constexpr const char* TASK_PENDING = "PENDING";
inline constexpr const char* TASK_SUCCESSFUL = "SUCCESSFUL";
inline constexpr const char* TASK_FAILED = "FAILED";

// A task still unfinished when wait_done's overall limit passed.
class TaskTimeoutError : public VXDIAGAPIException {
public:
    using VXDIAGAPIException::VXDIAGAPIException;
    const char* kind() const override { return "TaskTimeoutError"; }
};

// How many times a failed task may be retried, by task name (others: 0).
const std::map<std::string, int>& TASK_RETRY_PERMIT();

struct ClientOptions {
    std::string ca_file;           // extra CA bundle for an https console
    double connect_timeout = 10;   // seconds, per request
    double request_timeout = 30;   // seconds, per request
    double max_wait = 3600;        // seconds, for the whole of wait_done
    IOPtr stdio;                   // receives the plain-http warning

    // The CA bundle setting of the inner configuration (vxdiag.services.ca_file).
    static ClientOptions from_inner_config(const Value& inner_config, IOPtr stdio = nullptr);
};

// Messages of the poller: warnings (true) and information lines (false).
// The default sink writes warnings to standard error as bare lines and drops
// information lines.
using LogSink = std::function<void(bool warning, const std::string& line)>;

class Task {
public:
    // Fetches the task at once; a failed first fetch is passed to the caller.
    Task(std::string url, std::pair<std::string, std::string> auth, std::string id, ClientOptions options = {},
         LogSink log = nullptr);

    // GETs the task and copies the members of the answer's "data" object
    // onto the fields. Throws when there is no usable answer.
    void get();
    // Asks the console to retry the task; the answer is not read.
    void retry();
    // Polls every `interval` seconds until the task ends; returns the last
    // status seen. A task that fails beyond its retry allowance throws "task
    // failed! name:%s id:%s"; one still unfinished at the overall limit
    // (max_wait) throws TaskTimeoutError, so a caller never mistakes it for
    // a finished one.
    std::string wait_done(double interval = 20);

    const std::string& id() const { return id_; }
    std::string name() const { return text_field("name"); }
    std::string status() const { return text_field("status"); }
    // The named fields and any extra members the console sent.
    const Value& fields() const { return fields_; }
    int retry_permit() const { return retry_permit_; }
    int retries_made() const { return retries_made_; }

private:
    std::string text_field(const char* key) const;
    std::string task_url() const;
    void log(bool warning, const std::string& line) const;

    std::string url_;
    std::pair<std::string, std::string> auth_;
    std::string id_;
    ClientOptions options_;
    LogSink log_;
    Value fields_;
    int retry_permit_ = 0;
    int retries_made_ = 0;
};

}  // namespace vxdiag::zmc
