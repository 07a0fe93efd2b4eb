#pragma once

// Which sanitizer the build runs under, alike with GCC (which defines __SANITIZE_ADDRESS__
// and __SANITIZE_THREAD__) and clang (which answers __has_feature instead).

#if defined(__SANITIZE_ADDRESS__)
#define TAVMIR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVMIR_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TAVMIR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVMIR_THREAD_SANITIZER 1
#endif
#endif
