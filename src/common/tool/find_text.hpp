#pragma once
// Where a text first starts in a stretch of bytes, for the log readers that
// look for a few fixed texts across megabytes: positions whose first and last
// bytes both match are found sixteen at a time and only those are compared
// whole (the C library's memmem runs several times slower on such texts).
#include <cstddef>
#include <string_view>

namespace vxdiag {

// The first place of `needle` in [p, p + n), or nullptr. An empty needle is found at p.
const char* find_text(const char* p, size_t n, std::string_view needle);

}  // namespace vxdiag
