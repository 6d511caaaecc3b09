#pragma once

// VL_THREAD_SANITIZER is defined in thread-checked builds (GCC and Clang spell the test apart).
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VL_THREAD_SANITIZER)
#define VL_THREAD_SANITIZER 1
#endif
