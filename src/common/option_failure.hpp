#pragma once
// The end of a run whose options were refused. The reason was printed on
// the console as the options were read; in silent mode nothing is printed
// and the result is all a script (or the assistant) sees, so the result
// carries the reason too.
//
//   ErrorNotes reasons(stdio);
//   if (!init_option()) return option_failure(stdio, reasons);
#include "common/io/io.hpp"
#include "common/result.hpp"

namespace vxdiag {

// Prints the error "init option failed" and returns a result of `code` whose
// error text is "init option failed: " and the errors printed while `notes`
// lived (just "init option failed" when none was).
VxdiagResult option_failure(const IOPtr& io, const ErrorNotes& notes,
                            int code = VxdiagResult::SERVER_ERROR_CODE);

}  // namespace vxdiag
