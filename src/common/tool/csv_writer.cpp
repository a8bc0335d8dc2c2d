/*
 * Collects CSV records in a string buffer and hands them to the stdio stream in chunks of at least
 * 64 KiB. field() and end_record() only append to the buffer, and end_record() writes once the
 * buffer reaches a block. flush() must end the work, because the destructor writes nothing.
 */
#include "common/tool/csv_writer.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vxdiag {

namespace {
constexpr size_t kBlock = 1 << 16;
}

CsvWriter::CsvWriter(std::FILE* out) : out_(out) { buf_.reserve(2 * kBlock); }

CsvWriter::~CsvWriter() = default;

void CsvWriter::append_field(std::string& out, std::string_view text) {
    // A field with none of these characters is written bare. Otherwise it goes inside quotes with
    // every quote doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void CsvWriter::field(std::string_view text) {
    if (!first_) buf_.push_back(',');
    first_ = false;
    append_field(buf_, text);
}

void CsvWriter::end_record() {
    buf_.append("\r\n");
    first_ = true;
    // Writing only between records means every block the file receives ends at a record boundary.
    if (buf_.size() >= kBlock) write_out();
}

void CsvWriter::write_out() {
    if (buf_.empty()) return;
    if (std::fwrite(buf_.data(), 1, buf_.size(), out_) != buf_.size())
        throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    buf_.clear();
}

void CsvWriter::flush() {
    write_out();
    if (std::fflush(out_) != 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
}

}  // namespace vxdiag
