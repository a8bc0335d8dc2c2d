#include "handler/display/display_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/io/table_printer.hpp"
#include "common/tool/text_table.hpp"

namespace vxdiag {

namespace {

constexpr uint32_t NULL_CELL = UINT32_MAX;

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// An unlinked file of our own: it goes away with the descriptor, whatever
// ends the run.
int anonymous_file() {
    std::string dir = temp_dir();
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = dir + "/vxdiag_display_XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw VXDIAGException(fmt::format("cannot make a spool file in {0}: {1}", dir, std::strerror(errno)));
    ::unlink(path.c_str());
    return fd;
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot write the display spool: {0}", std::strerror(errno)));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads the spool back row by row: a row's cells are views into the buffer,
// valid until the next row is read.
class SpoolReader {
public:
    SpoolReader(int fd, const std::string& memory, size_t columns) : fd_(fd), columns_(columns) {
        if (fd_ < 0) {
            data_ = memory.data();
            end_ = memory.size();
        } else if (::lseek(fd_, 0, SEEK_SET) < 0) {
            fail();
        }
        cells_.resize(columns);
    }
    const std::vector<std::string_view>& next() {
        size_t at = pos_;
        for (size_t c = 0; c < columns_; ++c) {
            uint32_t len;
            if (!ensure(at, sizeof len)) fail();
            std::memcpy(&len, data_ + at, sizeof len);
            at += sizeof len;
            if (len == NULL_CELL) {
                offsets_[c] = {at, 0};
                continue;
            }
            if (!ensure(at, len)) fail();
            offsets_[c] = {at, len};
            at += len;
        }
        // Views made after every refill of the row: the buffer may have moved.
        for (size_t c = 0; c < columns_; ++c) cells_[c] = std::string_view(data_ + offsets_[c].first, offsets_[c].second);
        pos_ = at;
        return cells_;
    }

private:
    [[noreturn]] void fail() {
        throw VXDIAGException(fmt::format("cannot read the display spool back: {0}",
                                          errno ? std::strerror(errno) : "it ends early"));
    }
    // True when [at, at + n) lies in the data, reading more of the file when
    // needed (which keeps the bytes from pos_ on and moves them to the front).
    bool ensure(size_t& at, size_t n) {
        if (at + n <= end_) return true;
        if (fd_ < 0) return false;
        // Bytes are kept only once the file is being read, so they lie in
        // buf_: moved to its front before it may grow (and move).
        size_t keep = end_ - pos_;
        if (keep && pos_) std::memmove(buf_.data(), buf_.data() + pos_, keep);
        if (buf_.size() < keep + n + (1 << 20)) buf_.resize(keep + n + (1 << 20));
        at -= pos_;
        for (size_t c = 0; c < columns_; ++c) offsets_[c].first -= std::min(offsets_[c].first, pos_);
        pos_ = 0;
        end_ = keep;
        data_ = buf_.data();
        while (end_ < at + n) {
            ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            end_ += static_cast<size_t>(r);
        }
        return true;
    }

    int fd_;
    size_t columns_;
    const char* data_ = nullptr;
    size_t pos_ = 0, end_ = 0;
    std::vector<char> buf_;
    std::vector<std::pair<size_t, size_t>> offsets_ = std::vector<std::pair<size_t, size_t>>(columns_);
    std::vector<std::string_view> cells_;
};

}  // namespace

DisplayTable::DisplayTable(IOPtr io, bool keep_text, size_t memory_spool)
    : io_(get_stdio(io)), keep_text_(keep_text), memory_spool_(memory_spool) {}

DisplayTable::~DisplayTable() {
    if (fd_ >= 0) ::close(fd_);
}

void DisplayTable::set_columns(const std::vector<std::string>& names) {
    columns_ = names;
    widths_.assign(names.size(), 0);
}

void DisplayTable::put(const char* p, size_t n) {
    spool_.append(p, n);
    spooled_ += n;
}

void DisplayTable::spill() {
    if (fd_ < 0) fd_ = anonymous_file();
    write_all(fd_, spool_.data(), spool_.size());
    spool_.clear();
}

void DisplayTable::add_row(const std::vector<std::optional<std::string_view>>& row) {
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::optional<std::string_view> cell = i < row.size() ? row[i] : std::nullopt;
        uint32_t len = cell ? static_cast<uint32_t>(cell->size()) : NULL_CELL;
        put(reinterpret_cast<const char*>(&len), sizeof len);
        if (!cell) continue;
        put(cell->data(), cell->size());
        // The widths grow with the rows, so the table is drawn in one pass.
        widths_[i] = std::max(widths_[i], TextTable::cell_width(*cell));
    }
    ++rows_;
    if (spool_.size() >= (fd_ >= 0 ? std::min<size_t>(memory_spool_, 1u << 20) : memory_spool_)) spill();
}

std::string DisplayTable::print() {
    if (fd_ >= 0 && !spool_.empty()) spill();
    std::string text;
    TablePrinter printer(io_, fmt::format("table of {0} rows x {1} columns", rows_, columns_.size()));
    SpoolReader reader(fd_, spool_, columns_.size());
    size_t current = SIZE_MAX;
    const std::vector<std::string_view>* row = nullptr;
    TextTable::Cells cells{rows_, columns_.size(), [&](size_t r, size_t c) -> std::string_view {
                               // The table is drawn row after row, each cell once.
                               if (r != current) {
                                   row = &reader.next();
                                   current = r;
                               }
                               return (*row)[c];
                           }};
    std::vector<TextTable::Align> left(columns_.size(), TextTable::Align::left);
    TextTable::write_bordered(
        columns_, cells, left, "",
        [&](std::string_view piece) {
            printer.write(piece);
            if (keep_text_) text += piece;
        },
        &widths_);
    printer.finish();
    return text;
}

}  // namespace vxdiag
