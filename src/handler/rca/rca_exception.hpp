#pragma once
// The failure kinds of root-cause scenes. Scenes raise the first three (from
// Lua through `rca_exception`); the record writer raises RCAReportException.
// The run tells RCANotNeedExecuteException apart from every other failure.
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace vxdiag::rca {

// A message and an optional object. Text: the message, then one blank and
// the object's printed form (a text as it is, anything else as JSON) when
// there is one.
class RCAException : public VXDIAGException {
public:
    explicit RCAException(std::string msg, std::optional<Value> obj = std::nullopt)
        : VXDIAGException(render(msg, obj)), msg_(std::move(msg)), obj_(std::move(obj)) {}
    const std::string& message() const { return msg_; }
    const std::optional<Value>& object() const { return obj_; }
    static std::string render(const std::string& msg, const std::optional<Value>& obj) {
        if (!obj || obj->is_null()) return msg;
        return msg + " " + (obj->is_string() ? obj->get<std::string>() : json_dumps(*obj));
    }

private:
    std::string msg_;
    std::optional<Value> obj_;
};

#define VXDIAG_RCA_KIND(Name)                                \
    class Name : public RCAException {                       \
    public:                                                  \
        using RCAException::RCAException;                    \
        const char* kind() const override { return #Name; }  \
    };

VXDIAG_RCA_KIND(RCAInitException)
VXDIAG_RCA_KIND(RCAExecuteException)
VXDIAG_RCA_KIND(RCANotNeedExecuteException)
VXDIAG_RCA_KIND(RCAReportException)
#undef VXDIAG_RCA_KIND

}  // namespace vxdiag::rca
