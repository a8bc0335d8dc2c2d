#pragma once
// A run refused before or instead of its work (a setting, an option, the
// cluster file): the request to end the process, with what the user was
// told. In silent mode the run sequence answers it with the result document.
#include <string>
#include <utility>

#include "common/errors.hpp"

namespace vxdiag {

class RunRefusal : public ExitRequest {
public:
    // `code`: the result code of the document (400: the user's input).
    RunRefusal(int status, std::string reason, int code = 400)
        : ExitRequest(status), code_(code), reason_(std::move(reason)) {}
    int code() const { return code_; }
    const std::string& reason() const { return reason_; }

private:
    int code_;
    std::string reason_;
};

}  // namespace vxdiag
