// Grapheme counting on large request texts, beside a baseline measured in the
// same run: ICU's character break iterator walking the whole text with no
// fast paths. The ratio of the two is the figure that matters.

#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

#include "text/unicode_text.h"

namespace {

// Times tavix::text::graphemeCount against an ICU character break iterator that walks the whole
// text, on three texts of about 4 MiB, each built once by repeating one unit. Both benchmarks
// report bytes per second over the same text, so their ratio compares the two directly. One more
// benchmark times hasMoreGraphemesThan with a limit of 60,000.
constexpr size_t kSize = 4 << 20;

// Whole units are appended until the text reaches kSize, so it may overrun by less than one unit;
// the 46-byte ASCII unit gives 91,181 units, 4,194,326 bytes.
std::string repeatTo(const std::string& unit) {
  std::string t;
  t.reserve(kSize + unit.size());
  while (t.size() < kSize) t += unit;
  return t;
}

const std::string& ascii() {
  static const std::string t = repeatTo("The quick brown fox jumps over the lazy dog.\r\n");
  return t;
}
const std::string& mostlyAscii() {
  static const std::string t = repeatTo("Caf\u00e9 cr\u00e8me na\u00efve r\u00e9sum\u00e9 \U0001F44D\U0001F3FD and more plain words here. ");
  return t;
}
const std::string& cjk() {
  static const std::string t = repeatTo("\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002\uD55C\uAD6D\uC5B4 ");
  return t;
}

size_t icuOnlyCount(const std::string& t) {
  // The iterator is created on the first call and reused by every later call, so its creation
  // stays out of the timed loop.
  static std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, t.data(), static_cast<int64_t>(t.size()), &status);
  it->setText(&ut, status);
  size_t n = 0;
  // Each boundary after the first is the end of one grapheme, so the count of next() calls before
  // DONE is the grapheme count.
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++n;
  utext_close(&ut);
  return n;
}

template <const std::string& (*Text)()>
void BM_GraphemeCount(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) benchmark::DoNotOptimize(tavix::text::graphemeCount(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

template <const std::string& (*Text)()>
void BM_BaselineIcuOnly(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) benchmark::DoNotOptimize(icuOnlyCount(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

template <const std::string& (*Text)()>
void BM_LimitCheck60000(benchmark::State& state) {
  const std::string& t = Text();
  // No bytes are set here, so this benchmark reports only time per call.
  for (auto _ : state) benchmark::DoNotOptimize(tavix::text::hasMoreGraphemesThan(t, 60000));
}

BENCHMARK_TEMPLATE(BM_GraphemeCount, ascii);
BENCHMARK_TEMPLATE(BM_BaselineIcuOnly, ascii);
BENCHMARK_TEMPLATE(BM_GraphemeCount, mostlyAscii);
BENCHMARK_TEMPLATE(BM_BaselineIcuOnly, mostlyAscii);
BENCHMARK_TEMPLATE(BM_GraphemeCount, cjk);
BENCHMARK_TEMPLATE(BM_BaselineIcuOnly, cjk);
BENCHMARK_TEMPLATE(BM_LimitCheck60000, mostlyAscii);

}  // namespace
