#pragma once
// The serve loop's input buffer. It is normally one fixed reservation, big
// enough for the longest request line plus one read, plus the padding the
// JSON reader may read past a line's end. Pages become resident only when a
// read touches them, so the reservation itself costs nothing; on Linux it
// asks for huge pages, which makes receiving a very long line far cheaper in
// page faults.
//
// When the address space is too short for that reservation (a memory limit),
// the buffer starts small instead and grows as lines need it. A growth that
// fails leaves the buffer as it was: the same bytes at the same place, the
// same capacity.

#include <cstddef>

namespace tavix {

class LineBuffer {
 public:
  // Reserves `limit` bytes; when that fails, takes `least` bytes (at most
  // `limit`) to grow from. Throws std::bad_alloc when neither can be had.
  LineBuffer(size_t limit, size_t least);
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() { return data_; }
  // The bytes that may be used now.
  size_t capacity() const { return capacity_; }
  // The most the buffer ever holds.
  size_t limit() const { return limit_; }

  // Makes the capacity at least min(size, limit()), keeping the bytes held.
  // False when memory is short; the buffer is then unchanged. data() may
  // move when it succeeds.
  bool grow(size_t size) noexcept;

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t limit_ = 0;
  bool reserved_ = false;  // one fixed reservation, not grown from malloc
};

}  // namespace tavix
