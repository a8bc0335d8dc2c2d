#pragma once
// `check list`: per target, the packages of its package file with the
// command line that runs each, and with `--all` every task of both targets
// with its description. Needs no cluster.
#include <memory>

#include "common/context.hpp"
#include "common/result.hpp"

namespace vxdiag {

class CheckListHandler {
public:
    explicit CheckListHandler(std::shared_ptr<HandlerContext> context);
    VxdiagResult handle();

private:
    // Every task of `target` with its description; failing plug-ins are
    // reported and left out.
    Value list_tasks(const std::string& target);

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    Value options_;
    std::string work_path_;
};

}  // namespace vxdiag
