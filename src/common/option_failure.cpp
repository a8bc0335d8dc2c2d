/*
 * The console gets the short message only; the result's text also carries notes' reasons, when
 * any.
 */
#include "common/option_failure.hpp"

namespace vxdiag {

VxdiagResult option_failure(const IOPtr& io, const ErrorNotes& notes, int code) {
    std::string why = notes.text();
    get_stdio(io)->error("init option failed");
    return VxdiagResult(code, nullptr, why.empty() ? "init option failed" : "init option failed: " + why);
}

}  // namespace vxdiag
