#pragma once
// Coded error texts and the program's failure kinds.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

struct VXDIAGErrorCode {
    int code = 0;
    std::string msg;  // the finished message, prefix included
    const std::string& str() const { return msg; }
};

// "VXDIAG-%04d: " followed by a message template with {name} placeholders.
class VXDIAGErrorCodeTemplate {
public:
    VXDIAGErrorCodeTemplate(int code, std::string msg);
    int code() const { return code_; }
    const std::string& msg() const { return msg_; }     // text form: the template alone
    const std::string& prepared() const { return prepared_; }
    // Fills {name} placeholders from the map; unknown placeholders stay as they are.
    VXDIAGErrorCode format(const std::map<std::string, std::string>& args) const;

private:
    int code_;
    std::string msg_;
    std::string prepared_;
};

extern const VXDIAGErrorCodeTemplate EC_SSH_CONNECT;        // 1013
extern const VXDIAGErrorCodeTemplate EC_SQL_EXECUTE_FAILED; // 5000

struct FixEval {
    enum Operation { DEL = 0, SET = 1 };
    Operation operation = DEL;
    std::string key;
    Value value;  // null by default
    bool is_global = false;
};

struct VXDIAGErrorSuggestion {
    std::string msg;
    bool auto_fix = false;
    std::vector<FixEval> fix_eval;
};

class VXDIAGErrorSuggestionTemplate {
public:
    VXDIAGErrorSuggestionTemplate(std::string msg, bool auto_fix = false, std::vector<FixEval> fix_eval = {});
    VXDIAGErrorSuggestionTemplate(std::string msg, bool auto_fix, FixEval single);
    VXDIAGErrorSuggestion format(const std::map<std::string, std::string>& args,
                                 std::optional<bool> auto_fix = std::nullopt,
                                 std::optional<std::vector<FixEval>> fix_eval = std::nullopt) const;
    const std::vector<FixEval>& fix_eval() const { return fix_eval_; }

private:
    std::string msg_;
    bool auto_fix_;
    std::vector<FixEval> fix_eval_;
};

extern const VXDIAGErrorSuggestionTemplate SUG_SSH_FAILED;

struct CheckStatus {
    static constexpr const char* FAIL = "FAIL";
    static constexpr const char* PASS = "PASS";
    static constexpr const char* WAIT = "WAIT";
    std::string status = WAIT;
    std::optional<std::string> error;
    std::vector<VXDIAGErrorSuggestion> suggests;
};

// Base failure kind: a general failure carrying one message.
class VXDIAGException : public std::runtime_error {
public:
    explicit VXDIAGException(const std::string& msg) : std::runtime_error(msg) {}
    virtual const char* kind() const { return "VXDIAGException"; }
};

// The nine kinds: an optional message and an optional object. Text form: the
// message, one blank, then the object pretty-printed when one was given.
class VXDIAGKindException : public VXDIAGException {
public:
    explicit VXDIAGKindException(std::optional<std::string> msg = std::nullopt,
                                 std::optional<Value> obj = std::nullopt);
    const std::optional<std::string>& message() const { return msg_; }
    const std::optional<Value>& object() const { return obj_; }

private:
    static std::string render(const std::optional<std::string>& msg, const std::optional<Value>& obj);
    std::optional<std::string> msg_;
    std::optional<Value> obj_;
};

#define VXDIAG_DEFINE_KIND(Name)                                                  \
    class Name : public VXDIAGKindException {                                     \
    public:                                                                       \
        using VXDIAGKindException::VXDIAGKindException;                           \
        const char* kind() const override { return #Name; }                       \
    };

VXDIAG_DEFINE_KIND(VXDIAGIgnoreException)
VXDIAG_DEFINE_KIND(VXDIAGFormatException)
VXDIAG_DEFINE_KIND(VXDIAGConfNotFoundException)
VXDIAG_DEFINE_KIND(VXDIAGArgsNotFoundException)
VXDIAG_DEFINE_KIND(VXDIAGInvalidArgs)
VXDIAG_DEFINE_KIND(VXDIAGSSHConnException)
VXDIAG_DEFINE_KIND(VXDIAGDBConnException)
VXDIAG_DEFINE_KIND(VXDIAGShellCmdException)
VXDIAG_DEFINE_KIND(VXDIAGAPIException)
#undef VXDIAG_DEFINE_KIND

// A value of the wrong type handed to a record (the result record refuses it).
class VXDIAGTypeError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "TypeError"; }
};

// An operation a command or handler does not provide.
class NotImplementedError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "NotImplementedError"; }
};

// The request to end the process with a status (critical console messages,
// help displays, IO::exit). The run sequence catches it.
class ExitRequest : public std::exception {
public:
    explicit ExitRequest(int status) : status_(status) {}
    int status() const { return status_; }
    const char* what() const noexcept override { return "exit requested"; }

private:
    int status_;
};

// Ctrl-C, turned into an exception at a cancellation point. Deliberately no
// std::exception: the many "catch (const std::exception&)" that turn a
// failure into a node's error row must let an interrupt through to the run.
class InterruptedError {
public:
    const char* what() const noexcept { return "Keyboard Interrupt"; }
};

}  // namespace vxdiag
