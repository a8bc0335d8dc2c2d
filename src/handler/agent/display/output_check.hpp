#pragma once
// Whether what a run wrote on standard output and standard error got out:
// every console line and every JSON line goes through write_stream, which
// keeps each stream's first failure, and the entry asks stream_failure at
// its end, so a full disk or a closed pipe is known whichever writer met it.
#include <cstdio>
#include <string_view>

namespace vxdiag::agent {

// Writes `text` to `stream` and flushes it; false when it could not be
// written. The first failure of standard output and of standard error is
// kept for stream_failure.
bool write_stream(FILE* stream, std::string_view text);

// Flushes `stream` and tells whether everything written to it got out: 0,
// or the errno of its first failure (EIO for a failure of a write that went
// around write_stream, which left only the stream's error flag).
int stream_failure(FILE* stream);

}  // namespace vxdiag::agent
