#pragma once
// The outcome record every handler returns and the run prints in silent mode.
#include <optional>
#include <string>
#include <variant>

#include "common/value.hpp"

namespace vxdiag {

class VxdiagResult {
public:
    static constexpr int SUCCESS_CODE = 200;
    static constexpr int INPUT_ERROR_CODE = 400;
    static constexpr int SERVER_ERROR_CODE = 500;

    // `data` must be null or a map, `error_data` null or text; otherwise the
    // record is refused with VXDIAGTypeError.
    explicit VxdiagResult(std::optional<int> code, Value data = nullptr, Value error_data = nullptr);

    static VxdiagResult success(Value data = nullptr) { return VxdiagResult(SUCCESS_CODE, std::move(data)); }
    static VxdiagResult input_error(const std::string& msg) { return VxdiagResult(INPUT_ERROR_CODE, nullptr, msg); }
    static VxdiagResult server_error(const std::string& msg) { return VxdiagResult(SERVER_ERROR_CODE, nullptr, msg); }

    int code = SUCCESS_CODE;
    Value data;        // null or object
    Value error_data;  // null or string
    Value trace_id;    // null until the run sets it
    Value command;     // null until the run sets it

    void set_trace_id(const std::string& id) { trace_id = id; }
    void set_command(const std::string& cmd) { command = cmd; }
    int get_code() const { return code; }
    bool is_success() const { return code == SUCCESS_CODE; }

    Value as_value() const;
    std::string get_result() const;     // the one-line JSON document
    std::string get_result_md() const;  // the Markdown document
};

// Markdown form of a value at an indent level (two blanks per level).
std::string value_to_markdown(const Value& v, int indent);

// What a home operation returns: a result record as a rule; a few handlers end
// with a plain value (a map, false, null), which the run sequence reports as such.
using CommandOutcome = std::variant<VxdiagResult, Value>;

}  // namespace vxdiag
