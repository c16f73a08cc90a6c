#pragma once
// The regular expressions of "events --grep": RE2, which runs in time linear
// in the text whatever the pattern, behind an interface of plain pointers,
// sizes and ints. Debian's RE2 is built with libstdc++ and its classes hold
// standard-library members, so its header is only ever compiled against
// libstdc++ (in pattern_engine.cc), whichever standard library the rest of
// the program uses. No exception leaves these functions.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavix_pattern tavix_pattern;

// Compiles the `size` bytes at `text` (UTF-8); nothing when memory runs out.
// A pattern that is not a regular expression is still made: see
// tavix_pattern_ok.
tavix_pattern* tavix_pattern_new(const char* text, size_t size, int ignore_case);
void tavix_pattern_delete(tavix_pattern* pattern);

// 1 when the pattern compiled, else 0.
int tavix_pattern_ok(const tavix_pattern* pattern);
// Copies up to `capacity` bytes of why it did not compile into `out`;
// answers the whole message's length.
size_t tavix_pattern_error(const tavix_pattern* pattern, char* out, size_t capacity);

// 1 when the pattern matches anywhere in the `size` bytes at `text`, 0 when
// not, -1 when the search failed (out of memory).
int tavix_pattern_search(const tavix_pattern* pattern, const char* text, size_t size);

#ifdef __cplusplus
}
#endif
