#include "common/ssh_client/output_stream.hpp"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "common/value.hpp"

namespace vxdiag {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes a sequence with this lead byte has, or 1 for anything else.
size_t sequence_length(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

constexpr std::string_view kKlistHead = "klist: No credentials cache found (filename: ";

}  // namespace

// ---- Utf8DropStream ----------------------------------------------------------------------

void Utf8DropStream::write(std::string_view piece) {
    if (piece.empty()) return;
    std::string joined;
    std::string_view text = piece;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(piece);
        text = joined;
    }
    // Every byte that is no continuation byte starts a sequence of its own:
    // only a sequence that starts among the last three bytes can be cut.
    size_t keep = text.size();
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        size_t p = text.size() - back;
        auto c = static_cast<unsigned char>(text[p]);
        if (is_continuation(c)) continue;
        if (sequence_length(c) > back) keep = p;
        break;
    }
    if (keep > 0) out_(utf8_drop_invalid(text.substr(0, keep)));
    held_.assign(text.substr(keep));
}

void Utf8DropStream::finish() {
    if (held_.empty()) return;
    std::string rest = utf8_drop_invalid(held_);
    held_.clear();
    if (!rest.empty()) out_(rest);
}

// ---- KlistNoticeStream -------------------------------------------------------------------
//
// A notice is the head, one character that is no line feed, then everything
// up to the first ")" after that character, all on one line. The head holds
// its only "k" at its start, and a held run that fails after the head holds no
// ")" past its first character up to its line feed, so no notice can begin
// inside held text: what fails is handed on whole.

void KlistNoticeStream::write(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
        if (pending_.empty()) {
            const void* k = std::memchr(piece.data() + i, 'k', piece.size() - i);
            size_t at = k ? static_cast<size_t>(static_cast<const char*>(k) - piece.data()) : piece.size();
            if (at > i) out_(piece.substr(i, at - i));
            if (at == piece.size()) return;
            pending_.push_back('k');
            i = at + 1;
            continue;
        }
        char c = piece[i++];
        if (pending_.size() < kKlistHead.size()) {
            if (c == kKlistHead[pending_.size()]) {
                pending_.push_back(c);
                continue;
            }
            out_(pending_);
            pending_.clear();
            if (c == 'k')
                pending_.push_back(c);
            else
                out_(std::string_view(&c, 1));
            continue;
        }
        pending_.push_back(c);
        size_t after = pending_.size() - kKlistHead.size();
        if (c == '\n') {
            out_(pending_);
            pending_.clear();
        } else if (c == ')' && after >= 2) {
            pending_.clear();  // a notice: dropped
        }
    }
}

void KlistNoticeStream::finish() {
    if (!pending_.empty()) out_(pending_);
    pending_.clear();
}

// ---- TrimStream --------------------------------------------------------------------------

void TrimStream::write(std::string_view piece) {
    size_t b = 0;
    if (!started_) {
        while (b < piece.size() && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
        if (b == piece.size()) return;
    }
    size_t e = piece.size();
    while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
    if (e > b) {
        if (!blanks_.empty()) {
            out_.write(blanks_);
            blanks_.clear();
        }
        out_.write(piece.substr(b, e - b));
        started_ = true;
    }
    blanks_.append(piece.substr(e));
}

void TrimStream::restart() {
    started_ = false;
    blanks_.clear();
    out_.restart();
}

// ---- SpillBuffer -------------------------------------------------------------------------

SpillBuffer::~SpillBuffer() {
    if (file_) std::fclose(file_);
}

void SpillBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    if (!file_ && memory_.size() + bytes.size() <= limit_) {
        memory_.append(bytes);
        return;
    }
    if (!file_) {
        file_ = std::tmpfile();
        if (!file_) throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw std::runtime_error(std::string("cannot write a temporary file: ") + std::strerror(errno));
}

void SpillBuffer::replay(const TextFn& out) {
    if (!memory_.empty()) out(memory_);
    if (!file_) return;
    std::fflush(file_);
    std::rewind(file_);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out(std::string_view(buf, n));
}

}  // namespace vxdiag
