/*
 * Builds the Markdown sections that append referenced files to a chat message.
 * format_referenced_file stats the path and picks one of three outputs. A small regular file has
 * its text embedded through format_embedded_text. A file over MAX_EMBEDDED_FILE_BYTES gets a
 * size-only stub. Anything else gets an error section. with_referenced_files puts the sections
 * under one heading after the message text.
 */
#include "handler/agent/media/referenced_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/tool/file_util.hpp"
#include "common/value.hpp"

namespace vxdiag::agent {

namespace {

// filename() is empty for a path ending in a slash, so "src/" keeps "src/" as its name.
std::string name_of(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

}  // namespace

std::string format_embedded_text(const std::string& name, const std::string& where, const std::string& text) {
    return "\n### " + name + "\nPath: `" + where + "`\n```\n" + utf8_replace_invalid(text) + "\n```";
}

std::string format_referenced_file(const std::string& path, bool require_utf8, std::string* why) {
    const std::string name = name_of(path);
    struct stat st {};
    std::string error;
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (st.st_size > MAX_EMBEDDED_FILE_BYTES) {
        // The size is shown in whole kilobytes, rounded down: 300000 bytes gives "292KB".
        return "\n### " + name + "\nPath: `" + path + "`\nSize: " + std::to_string(st.st_size / 1024) +
               "KB (too large to embed, use read_file tool to view)";
    } else {
        try {
            // The limit holds should the file grow meanwhile.
            std::string text = FileUtil::read_file(path, MAX_EMBEDDED_FILE_BYTES);
            // Nothing dropped means the bytes were valid UTF-8. Without require_utf8, invalid
            // bytes are still replaced by format_embedded_text.
            if (!require_utf8 || utf8_drop_invalid(text).size() == text.size())
                return format_embedded_text(name, path, text);
            error = "not valid UTF-8 text";
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    // Only the error path writes to `why`; an embedded file or a size stub leaves it untouched.
    if (why) *why = error;
    return "\n### " + name + "\n[Error reading file: " + error + "]";
}

std::string with_referenced_files(const std::string& text, const std::vector<std::string>& sections) {
    if (sections.empty()) return text;
    std::string out = text + "\n\n## Referenced Files\n";
    // Each section already begins with a line break, so joining them with one more "\n" leaves a
    // blank line between consecutive sections.
    for (size_t i = 0; i < sections.size(); ++i) out += (i ? "\n" : "") + sections[i];
    return out;
}

}  // namespace vxdiag::agent
