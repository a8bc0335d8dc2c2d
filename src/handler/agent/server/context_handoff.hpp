#pragma once
// The local-context detection handed from `zorvane` to its graph server: the
// parent starts the detection at once, beside the server's own start, and
// writes its result into a pipe the server inherits, so the detection runs
// once and early instead of after the server has loaded. One message: "1"
// and the Markdown, or "0" when the detection gave nothing; then the end of
// the pipe.
#include <optional>
#include <stop_token>
#include <string>

namespace vxdiag::agent {

// Writes the message and closes `fd`. A reader that went away is no error.
void send_local_context(int fd, const std::optional<std::string>& text) noexcept;

// Reads the message from `fd` up to its end and closes `fd`: the text, or
// nullopt for "0", a pipe closed early or a stop request.
std::optional<std::string> receive_local_context(int fd, std::stop_token stop);

}  // namespace vxdiag::agent
