#pragma once
// Files a chat message refers to (mentioned in the input, or linked by an
// editor), handed to the model after the message's text: a small file with
// its whole text, a larger one by its path and size for the model to read
// with its file tools, one that cannot be read with the reason.
#include <cstdint>
#include <string>
#include <vector>

namespace vxdiag::agent {

// Files up to this size (bytes) are embedded; larger ones are referenced.
inline constexpr int64_t MAX_EMBEDDED_FILE_BYTES = 262144;

// One file's section: a line break, "### <name>", "Path: `<path>`" and the
// text in a fenced block; or, for a larger file, "Size: <n>KB (too large to
// embed, use read_file tool to view)" after the path; or "[Error reading
// file: <why>]" after the name. Bytes that are no UTF-8 become U+FFFD, or,
// with `require_utf8`, make the file unreadable ("not valid UTF-8 text").
// `error`, when given, receives the reason a file was not embedded (empty
// when it was, or was referenced by its size).
std::string format_referenced_file(const std::string& path, bool require_utf8 = false, std::string* error = nullptr);

// A section of text that did not come from a file on disk (an editor's
// embedded resource): the name, the path or address, the text fenced.
std::string format_embedded_text(const std::string& name, const std::string& where, const std::string& text);

// `text`, then "\n\n## Referenced Files\n" and the sections joined by line
// breaks; `text` alone when there are none.
std::string with_referenced_files(const std::string& text, const std::vector<std::string>& sections);

}  // namespace vxdiag::agent
