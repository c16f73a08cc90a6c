#pragma once

// TAVIX_SANITIZED_BUILD is defined when this build runs under AddressSanitizer,
// ThreadSanitizer or MemorySanitizer. Such a build reserves terabytes of
// address space for its shadow memory, so it cannot start under an
// address-space limit, and its resident set says nothing of the program's own:
// memory checks of a child process hold in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVIX_SANITIZED_BUILD 1
#endif
#endif
