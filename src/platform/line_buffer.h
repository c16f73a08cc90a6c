#pragma once
// A fixed reservation of memory for the serve loop's input: big enough for the
// longest request line plus one read, plus the padding the JSON reader may
// read past a line's end. Pages become resident only when a read touches
// them, so the reservation itself costs nothing; on Linux it asks for huge
// pages, which makes receiving a very long line far cheaper in page faults.

#include <cstddef>

namespace tavix {

class LineBuffer {
 public:
  explicit LineBuffer(size_t capacity);
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  char* data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace tavix
