#pragma once
// What a test can measure in a sanitizer build (make test-asan).

namespace vxtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The peak resident size tells what the code under test holds only with the
// normal allocator: AddressSanitizer's keeps freed blocks in a quarantine
// (256 MiB by default) and pads every block, so a bound on the growth of
// ru_maxrss is checked in the normal build alone; the rest of such a test runs.
inline constexpr bool kPeakMemoryMeasurable = !kAddressSanitizer;

}  // namespace vxtest
