#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "digest/capture_digest.h"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1 << 6)
#endif
#endif

namespace tavix {
namespace {

std::string toHex(const SHA256Digest::Digest& digest) {
  std::string text;
  char piece[3];
  for (uint8_t byte : digest) {
    std::snprintf(piece, sizeof piece, "%02x", byte);
    text += piece;
  }
  return text;
}

// Bytes that differ within every 32-bit word, so a wrong byte order shows.
std::string foxPrefix(size_t length) {
  std::string text;
  while (text.size() < length) text += "The quick brown fox jumps over the lazy dog. ";
  return text.substr(0, length);
}

std::string randomBytes(std::mt19937_64& random, size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Implementation {
  const char* name;
  SHA256Digest::Digest (*hash)(std::string_view);
  bool available;
  // The streaming hasher of the same implementation.
  SHA256Digest::Hasher (*hasher)();
};

std::vector<Implementation> implementations() {
  using SHA256Digest::Hasher;
  using Kind = SHA256Digest::Implementation;
  return {
      {"dispatching", &SHA256Digest::hash, true, [] { return Hasher(); }},
      {"portable", &SHA256Digest::hashPortable, true, [] { return Hasher(Kind::portable); }},
#if defined(__x86_64__)
      {"shaExtensions", &SHA256Digest::hashShaNi, SHA256Digest::hasShaExtensions(),
       [] { return Hasher(Kind::shaExtensions); }},
      {"avx2", &SHA256Digest::hashAvx2, SHA256Digest::hasAvx2Bmi2(), [] { return Hasher(Kind::avx2); }},
      {"ssse3", &SHA256Digest::hashSsse3, SHA256Digest::hasSsse3(), [] { return Hasher(Kind::ssse3); }},
#endif
#if defined(__aarch64__)
      {"armv8", &SHA256Digest::hashArmv8, SHA256Digest::hasArmv8Sha256(), [] { return Hasher(Kind::armv8); }},
#endif
  };
}

// Names the implementation in test listings.
void PrintTo(const Implementation& implementation, std::ostream* out) { *out << implementation.name; }

class EachImplementation : public testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (!GetParam().available) GTEST_SKIP() << "this processor lacks the instructions of " << GetParam().name;
  }
  std::string hexOf(std::string_view bytes) const { return toHex(GetParam().hash(bytes)); }
};

// Expected digests come from the FIPS 180-4 examples and from sha256sum.
TEST_P(EachImplementation, MatchesKnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Padding boundaries: the length fits in the last block up to 55 bytes
      // of tail; from 56 on the padding needs a second block.
      {foxPrefix(55), "24f97e70d9742a384ecd9abb0a543b15eba57b06aa5084991a5d6705a32bfe1f"},
      {foxPrefix(56), "f1629a1264c01780c6a928c503a7b440059992800034238d1ce1fc439f7f2038"},
      {foxPrefix(63), "f35d185537ff4332e1c413bd5875ae84554231d2205332bf8076c3ffdea82e0e"},
      {foxPrefix(64), "3e65a688760ada5cffafb936ef148f2399478da10c177369b4ff6931e0df2881"},
      {foxPrefix(65), "dea97e0b2552edb41fe9bbb4fef494b7374306bbcb9be507fbff71ae3e621058"},
      {foxPrefix(119), "693ec834a9f17110c83394a10636ca8fddcb77b6fc3c570c36622153d01cec0c"},
      {foxPrefix(120), "31391c3f849493441c34ffcf97c909e5235f78f1c14db6711d936b9f9b7ae81b"},
      {foxPrefix(128), "c0fba172855edd92a8397efa97db58c0012886ae9e6021588fa18df1c3556fc6"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexOf(c.input), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

// Whole blocks are read straight from the caller's bytes, which need not be
// aligned: the same message at every offset within a 16-byte line must give
// the same digest.
TEST_P(EachImplementation, ReadsUnalignedInput) {
  const std::string message = foxPrefix(135);
  std::string storage(message.size() + 16, '\0');
  for (size_t offset = 0; offset < 16; ++offset) {
    storage.replace(offset, message.size(), message);
    EXPECT_EQ(hexOf(std::string_view(storage).substr(offset, message.size())),
              "dc985401a68faff03051c78bbf32bb2fd27ba216b0dba19b050b936d534b8ba9")
        << "offset " << offset;
  }
}

// Every implementation must give the portable core's bytes for every length
// that exercises a different mix of whole blocks and padded tail, and for
// large inputs whose blocks run through many iterations.
TEST_P(EachImplementation, AgreesWithPortable) {
  std::mt19937_64 random(20240611);
  for (size_t length = 0; length <= 300; ++length) {
    const std::string bytes = randomBytes(random, length);
    ASSERT_EQ(hexOf(bytes), toHex(SHA256Digest::hashPortable(bytes))) << length << " bytes";
  }
  for (size_t length : {size_t{4096}, size_t{1 << 20} + 37, size_t{8 << 20} - 1}) {
    const std::string bytes = randomBytes(random, length);
    ASSERT_EQ(hexOf(bytes), toHex(SHA256Digest::hashPortable(bytes))) << length << " bytes";
  }
}

// Bytes given in pieces give the digest of the whole, wherever they are cut:
// cuts around the block size and the padding's boundaries (55 bytes leave
// room for the length in the last block, 56 do not), pieces that fill a
// pending block exactly or overrun it, many small pieces, and large ones.
TEST_P(EachImplementation, AnySplitGivesTheWholeDigest) {
  std::mt19937_64 random(20261217);
  const std::string message = randomBytes(random, 3 * 64 + 17);
  const size_t cuts[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, message.size()};
  for (size_t first : cuts) {
    for (size_t second : cuts) {
      if (second < first) continue;
      for (size_t length : {second, message.size()}) {
        const std::string_view whole = std::string_view(message).substr(0, length);
        SHA256Digest::Hasher hasher = GetParam().hasher();
        hasher.update(whole.substr(0, first));
        hasher.update(whole.substr(first, second - first));
        hasher.update({});
        hasher.update(whole.substr(second));
        ASSERT_EQ(toHex(hasher.finish()), toHex(SHA256Digest::hashPortable(whole)))
            << "cut at " << first << " and " << second << " of " << length << " bytes";
      }
    }
  }
  // Pieces of every size from 0 to 70 bytes, in turn, over a large input;
  // then the same input in a few large pieces, on the same hasher, which
  // starts afresh after each finish.
  const std::string large = randomBytes(random, (1 << 20) + 333);
  SHA256Digest::Hasher hasher = GetParam().hasher();
  size_t at = 0;
  for (size_t size = 0; at < large.size(); size = (size + 1) % 71) {
    const size_t piece = std::min(size, large.size() - at);
    hasher.update(std::string_view(large).substr(at, piece));
    at += piece;
  }
  const std::string expected = toHex(SHA256Digest::hashPortable(large));
  EXPECT_EQ(toHex(hasher.finish()), expected);
  for (size_t first : {size_t{1}, size_t{64}, size_t{99'999}}) {
    hasher.update(std::string_view(large).substr(0, first));
    hasher.update(std::string_view(large).substr(first));
    EXPECT_EQ(toHex(hasher.finish()), expected) << "cut at " << first;
  }
  EXPECT_EQ(toHex(hasher.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

INSTANTIATE_TEST_SUITE_P(SHA256Digest, EachImplementation, testing::ValuesIn(implementations()),
                         [](const testing::TestParamInfo<Implementation>& info) { return std::string(info.param.name); });

#if defined(__x86_64__)
// The run-time choice must agree with what the kernel reports for this
// processor: the SHA extensions first, then AVX2 with BMI1 and BMI2 (the
// kernel lists AVX2 only where it saves the 256-bit registers), then SSSE3.
TEST(SHA256Digest, PicksX86PathsAsTheKernelReports) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string flag; words >> flag;) flags.insert(flag);
    break;
  }
  const bool sha = flags.count("sha_ni") != 0;
  const bool avx2 = flags.count("avx2") && flags.count("bmi1") && flags.count("bmi2");
  const bool ssse3 = flags.count("ssse3") != 0;
  EXPECT_EQ(SHA256Digest::hasShaExtensions(), sha);
  EXPECT_EQ(SHA256Digest::hasAvx2Bmi2(), avx2);
  EXPECT_EQ(SHA256Digest::hasSsse3(), ssse3);
  using Kind = SHA256Digest::Implementation;
  EXPECT_EQ(SHA256Digest::fastestImplementation(),
            sha ? Kind::shaExtensions : avx2 ? Kind::avx2 : ssse3 ? Kind::ssse3 : Kind::portable);
}

#endif

#if defined(__aarch64__) && defined(__linux__)
// The run-time choice must agree with the hardware capabilities the kernel
// hands the process.
TEST(SHA256Digest, PicksArmv8InstructionsAsTheKernelReports) {
  const bool kernelSaysSha2 = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
  EXPECT_EQ(SHA256Digest::hasArmv8Sha256(), kernelSaysSha2);
  EXPECT_EQ(SHA256Digest::fastestImplementation(),
            kernelSaysSha2 ? SHA256Digest::Implementation::armv8 : SHA256Digest::Implementation::portable);
}
#endif

TEST(SHA256Digest, HexIsTheDigestInLowerCase) {
  std::mt19937_64 random(7);
  for (size_t length = 0; length < 200; ++length) {
    const std::string bytes = randomBytes(random, length);
    const std::string text = SHA256Digest::hex(bytes);
    ASSERT_EQ(text, toHex(SHA256Digest::hashPortable(bytes)));
    ASSERT_EQ(SHA256Digest::hex(SHA256Digest::hash(bytes)), text);
    ASSERT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

TEST(CaptureDigest, HashesTheTextsUtf8BytesUnchanged) {
  EXPECT_EQ(CaptureDigest::string(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "é" as one code point (U+00E9) and as "e" with a combining acute accent
  // (U+0301) look alike but are different texts.
  const std::string precomposed = "\xc3\xa9";
  const std::string decomposed = "e\xcc\x81";
  EXPECT_EQ(CaptureDigest::string(precomposed), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
  EXPECT_EQ(CaptureDigest::string(decomposed), "bf12767b0f2a56b2190075bae8169f656e3ce8d6357d4aff184bc6c7ea48f9f6");
}

}  // namespace
}  // namespace tavix
