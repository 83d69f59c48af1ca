// The sanitizer the CPU execution layer is built under, whose annotations its
// fiber switches and scheduler carry: KESSOR_CPU_ASAN for AddressSanitizer,
// KESSOR_CPU_TSAN for ThreadSanitizer. GCC tells with __SANITIZE_*__, clang
// with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KESSOR_CPU_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define KESSOR_CPU_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(KESSOR_CPU_ASAN)
#define KESSOR_CPU_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(KESSOR_CPU_TSAN)
#define KESSOR_CPU_TSAN 1
#endif
#endif
