// Which sanitizer a test program is built with: gcc says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang 14 only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZELNOR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELNOR_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZELNOR_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELNOR_TEST_TSAN 1
#endif
#endif
