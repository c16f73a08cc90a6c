/*
 * Lays out text for people and compares words. wrapText re-wraps each input line to a column
 * width, measuring words with text::displayWidth so wide characters count by columns, not bytes.
 * byteSize turns a byte count into decimal units. editDistance counts the single-character
 * insertions, deletions and substitutions between two words. The three functions share no state.
 */
#include "ctl/text_layout.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ctl/ctl_common.h"
#include "text/unicode_text.h"

namespace tavix::CaptureCtl {

std::string wrapText(std::string_view text, size_t width) {
  std::string out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    bool ended = lf != std::string_view::npos;
    // A line that fits is copied unchanged with its newline, and so is every line when width is 0.
    // A final line without a newline stays without one.
    if (width == 0 || text::displayWidth(line) <= width) {
      out.append(line);
      if (ended) out += '\n';
      continue;
    }
    // Continuation lines start under the description: after the first run of
    // two or more spaces that follows the line's first word; else under the
    // line's own indentation.
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) indent = 0;
    size_t gap = line.find("  ", indent);
    size_t hanging = indent;
    if (gap != std::string_view::npos) {
      size_t start = line.find_first_not_of(' ', gap);
      // The description column is used only when at least 20 columns remain after it. For "
      // -f,--follow   Keep..." at width 40, the gap after "--follow" gives start 16, and 36 < 40,
      // so continuation lines start at column 16.
      if (start != std::string_view::npos && start + 20 < width) hanging = start;
    }
    // Narrow widths give up the hanging indent altogether. At width 10 with no indentation, 0 + 20
    // >= 10, so continuation lines start at column 0.
    if (hanging + 20 >= width) hanging = 0;
    std::string current(line.substr(0, indent));
    size_t currentWidth = indent;
    size_t i = indent;
    bool lineHasWord = false;
    while (i < line.size()) {
      size_t wordEnd = line.find(' ', i);
      if (wordEnd == std::string_view::npos) wordEnd = line.size();
      std::string_view word = line.substr(i, wordEnd - i);
      size_t nextStart = line.find_first_not_of(' ', wordEnd);
      if (nextStart == std::string_view::npos) nextStart = line.size();
      std::string_view spaces = line.substr(wordEnd, nextStart - wordEnd);
      size_t wordWidth = text::displayWidth(word);
      // currentWidth already includes the spaces before this word. The first word of an input line
      // is never moved, and the word that triggers a break is always appended, so each output line
      // gets at least one word. A word wider than the width therefore stays whole on its own line.
      if (lineHasWord && currentWidth + wordWidth > width) {
        while (!current.empty() && current.back() == ' ') current.pop_back();
        out += current + "\n";
        current.assign(hanging, ' ');
        currentWidth = hanging;
      }
      current.append(word);
      currentWidth += wordWidth;
      if (!spaces.empty()) {
        // The original run of spaces is kept, so wide gaps inside a line, such as before a
        // description column, survive.
        current.append(spaces);
        // Spaces are counted by byte count because they are all single-column ASCII spaces.
        currentWidth += spaces.size();
      }
      lineHasWord = true;
      i = nextStart;
    }
    while (!current.empty() && current.back() == ' ') current.pop_back();
    out += current;
    if (ended) out += '\n';
  }
  return out;
}

std::string byteSize(int64_t bytes) {
  // Counts below 1000 are exact and use plural for "byte" or "bytes". Larger counts are divided by
  // 1000 per unit step.
  if (bytes < 1000) return plural(bytes, "byte", "bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // The loop runs at least once because bytes >= 1000, so unit is at least 0. Examples: 2600
  // becomes 2.6 and "2.6 KB"; 200,000,000 takes two steps to 200.0 and "200.0 MB". unit < 3 stops
  // at TB.
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

size_t editDistance(std::string_view a, std::string_view b) {
  // A single row holds the distances from the current prefix of a to every prefix of b, so memory
  // is O(|b|).
  std::vector<size_t> row(b.size() + 1);
  // Turning an empty prefix of a into b[0..j) takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value at j-1 before that row is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // row[j]+1 deletes a[i-1], row[j-1]+1 inserts b[j-1], and diagonal substitutes, or keeps a
      // match at no cost. For example, "stauts" against "status" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // When a is empty, the loop never runs and the result is b.size().
  return row[b.size()];
}

}  // namespace tavix::CaptureCtl
