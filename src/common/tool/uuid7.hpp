#pragma once
// Random identifiers in the 36-character UUID text form.
#include <string>

namespace vxdiag {

// A UUID version 7: 48 bits of Unix milliseconds, then a counter and random
// bits. Ids made by one process grow strictly in text order, also within one
// millisecond and when the clock steps back, so the newest of a set is its
// greatest text.
std::string uuid7();

// A random UUID version 4.
std::string uuid4();

}  // namespace vxdiag
