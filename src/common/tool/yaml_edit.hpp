#pragma once
// Edits a block-style YAML document in place: given the document's text, its
// parsed map before a change and the map wanted after it, rewrites only the
// lines of the keys that changed (a scalar's value on its own line, keeping
// the line's comment; an added key after its siblings; a removed key with its
// block), so the user's comments, blank lines and key order stay; a value
// written anew as a block keeps the comment of its key's line, and a file
// with CR LF line ends keeps them. The result is checked by parsing it
// again: it is given only when it reads back as exactly `after`; otherwise
// (flow style, anchors, layouts it does not know) the answer is empty and
// the caller writes the whole map instead.
#include <optional>
#include <string>

#include "common/value.hpp"

namespace vxdiag {

// Whether the text holds a comment (a "#" at a line's start or after a
// blank, outside quotes): what a whole new writing of the document loses.
bool yaml_has_comments(const std::string& text);

std::optional<std::string> yaml_edit_in_place(const std::string& text, const Value& before, const Value& after);

}  // namespace vxdiag
