#include "ctl/secret_scanner.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavix::CaptureCtl {
namespace {

// Character classes, one bit each, looked up in one table.
enum : uint8_t {
  kUpper = 1,
  kLower = 2,
  kDigit = 4,
  kDash = 8,
  kUnderscore = 16,
  kPlusSlash = 32,
  kDot = 64,
  kHexLetter = 128,  // a to f (lower case letters have kLower as well)
};
constexpr uint8_t kAlnum = kUpper | kLower | kDigit;
constexpr uint8_t kUrlSafe = kAlnum | kDash | kUnderscore;  // the base64url alphabet
constexpr uint8_t kBase64 = kAlnum | kPlusSlash;
constexpr uint8_t kHex = kDigit | kHexLetter;
// What may stand right before a token without making it part of a longer one.
constexpr uint8_t kJoins = kAlnum | kDash | kUnderscore | kPlusSlash;
// The characters of a name that a value is assigned to.
constexpr uint8_t kNameCharacter = kAlnum | kDash | kUnderscore | kDot;

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kUpper;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLower;
  for (int c = 'a'; c <= 'f'; ++c) classes[c] |= kHexLetter;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  classes['-'] = kDash;
  classes['_'] = kUnderscore;
  classes['+'] = kPlusSlash;
  classes['/'] = kPlusSlash;
  classes['.'] = kDot;
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

inline bool is(unsigned char c, uint8_t classes) { return (kClasses[c] & classes) != 0; }

constexpr std::string_view kAccessKeyId = "cloud access key id";
constexpr std::string_view kSecretAccessKey = "cloud secret access key";
constexpr std::string_view kPrivateKey = "private key";
constexpr std::string_view kUrlPassword = "password in URL";
constexpr std::string_view kWebToken = "JSON Web Token";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kSecret = "secret";
constexpr std::string_view kToken = "token";
constexpr std::string_view kKey = "API key";

// A token known by its prefix: the prefix, then a body of `least` to `most`
// characters of the given classes, not followed by a letter or digit.
struct TokenRule {
  std::string_view prefix;
  std::string_view rule;
  uint8_t body;
  uint16_t least, most;
  // The body mixes upper and lower case letters and digits, as a random
  // token does and a hyphenated name does not.
  bool varied = false;
  // Where the rule is looked for (see Anchors): the offset in the prefix of
  // its first '_' or '-', else 0.
  uint8_t anchor = static_cast<uint8_t>(
      prefix.find_first_of("_-") == std::string_view::npos ? 0 : prefix.find_first_of("_-"));
};

// A prefix that begins another is listed before it (sk-ant- before sk-).
constexpr TokenRule kTokenRules[] = {
    {"AKIA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ASIA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ABIA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ACCA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"AGPA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"AIDA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"AIPA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ANPA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ANVA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"APKA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"AROA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"ASCA", kAccessKeyId, kUpper | kDigit, 16, 16},
    {"AIza", "Google API key", kUrlSafe, 35, 35},
    {"ghp_", "GitHub token", kAlnum, 36, 251},
    {"gho_", "GitHub token", kAlnum, 36, 251},
    {"ghu_", "GitHub token", kAlnum, 36, 251},
    {"ghs_", "GitHub token", kAlnum, 36, 251},
    {"ghr_", "GitHub token", kAlnum, 36, 251},
    {"github_pat_", "GitHub token", kAlnum | kUnderscore, 82, 240},
    {"glpat-", "GitLab token", kUrlSafe, 20, 240},
    {"xoxb-", "Slack token", kAlnum | kDash, 20, 240},
    {"xoxp-", "Slack token", kAlnum | kDash, 20, 240},
    {"xoxa-", "Slack token", kAlnum | kDash, 20, 240},
    {"xoxr-", "Slack token", kAlnum | kDash, 20, 240},
    {"xoxs-", "Slack token", kAlnum | kDash, 20, 240},
    {"xoxe-", "Slack token", kAlnum | kDash, 20, 240},
    {"sk_live_", "Stripe key", kAlnum, 20, 240},
    {"rk_live_", "Stripe key", kAlnum, 20, 240},
    {"sk_test_", "Stripe key", kAlnum, 20, 240},
    {"rk_test_", "Stripe key", kAlnum, 20, 240},
    {"sk-ant-", "Anthropic key", kUrlSafe, 32, 240},
    {"sk-", "OpenAI key", kUrlSafe, 32, 240, true},
    {"npm_", "npm token", kAlnum, 36, 36},
    {"pypi-", "PyPI token", kUrlSafe, 50, 400},
    {"hf_", "Hugging Face token", kAlnum, 30, 40, true},
    {"dop_v1_", "DigitalOcean token", kHex, 64, 64},
    {"shpat_", "Shopify token", kHex, 32, 32},
    {"shpss_", "Shopify token", kHex, 32, 32},
    {"shpca_", "Shopify token", kHex, 32, 32},
    {"shppa_", "Shopify token", kHex, 32, 32},
};

// Where a token rule is looked for: at the first '_' or '-' of its prefix
// (rarer in text than the letters tokens begin with), or at its first
// character when it has neither. The character before that one narrows the
// rules down further, so that most underscores and hyphens try none.
// What a character may be the anchor of, one bit each.
enum : uint8_t {
  kAnchorsToken = 1,
  kAnchorsBlock = 2,     // '-': a private key block
  kAnchorsWebToken = 4,  // 'J' of "eyJ"
  kOperator = 8,         // ':' or '=': a URL's password or an assignment
};

struct Anchors {
  std::array<uint8_t, 256> kinds{};
  // The token rules that may be anchored at `i`, one bit per rule: for '_'
  // and '-', chosen by the character before the anchor; for a rule anchored
  // at its first character, by the character after it. One look-up answers
  // "none" for almost every anchor in ordinary text.
  std::array<uint64_t, 256> byPrevious[2]{};  // [0] for '_', [1] for '-'
  std::array<uint64_t, 256> bySecondPrevious[2]{};  // the same by the character two before
  std::array<uint64_t, 256> byNext{};         // rules anchored at their first character ('A')
  Anchors() {
    static_assert(std::size(kTokenRules) <= 64, "one bit per rule");
    for (size_t r = 0; r < std::size(kTokenRules); ++r) {
      const std::string_view prefix = kTokenRules[r].prefix;
      const size_t offset = kTokenRules[r].anchor;
      const unsigned char anchor = static_cast<unsigned char>(prefix[offset]);
      kinds[anchor] |= kAnchorsToken;
      if (offset == 0) {
        if (anchor != 'A') std::abort();  // the only first character that anchors
        byNext[static_cast<unsigned char>(prefix[1])] |= uint64_t{1} << r;
      } else {
        if ((anchor != '_' && anchor != '-') || offset < 2) std::abort();
        byPrevious[anchor == '-'][static_cast<unsigned char>(prefix[offset - 1])] |= uint64_t{1} << r;
        bySecondPrevious[anchor == '-'][static_cast<unsigned char>(prefix[offset - 2])] |= uint64_t{1} << r;
      }
    }
    kinds['-'] |= kAnchorsBlock;
    kinds['J'] |= kAnchorsWebToken;
    kinds[':'] |= kOperator;
    kinds['='] |= kOperator;
    // The vector search looks for exactly these six.
    for (int c = 0; c < 256; ++c) {
      if ((kinds[c] != 0) != (c == '_' || c == '-' || c == 'A' || c == 'J' || c == ':' || c == '=')) std::abort();
    }
  }
  uint64_t rulesAt(const unsigned char* s, size_t n, size_t i) const {
    const unsigned char c = s[i];
    if (c == '_' || c == '-') {
      return i < 2 ? 0 : byPrevious[c == '-'][s[i - 1]] & bySecondPrevious[c == '-'][s[i - 2]];
    }
    if (c == 'A') return i + 1 < n ? byNext[s[i + 1]] : 0;
    return 0;
  }
};
const Anchors kAnchors;

// A secret found; none when `end` is 0 (a secret found ends after its first byte).
struct Found {
  size_t begin = 0, end = 0;
  std::string_view rule;
  explicit operator bool() const { return end != 0; }
};

char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : text_(text), s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  void run(std::vector<SecretMatch>& out, size_t offset) {
    out_ = &out;
    offset_ = offset;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen characters at a time are compared with the six anchors, and
    // every anchor of the block is looked at from the one mask: in the page
    // benchmark's conversation, whose texts have an anchor every dozen
    // characters or so, this scans about twice as fast as the look-up of
    // one character at a time below (BM_FindSecrets: 0.9 of the time of
    // reading and parsing the file, against 2.0 without it).
    const __m128i underscore = _mm_set1_epi8('_'), hyphen = _mm_set1_epi8('-'), upperA = _mm_set1_epi8('A'),
                  upperJ = _mm_set1_epi8('J'), colon = _mm_set1_epi8(':'), equals = _mm_set1_epi8('=');
    while (i + 16 <= n_) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
      const __m128i hits = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, underscore), _mm_cmpeq_epi8(block, hyphen)),
                       _mm_or_si128(_mm_cmpeq_epi8(block, upperA), _mm_cmpeq_epi8(block, upperJ))),
          _mm_or_si128(_mm_cmpeq_epi8(block, colon), _mm_cmpeq_epi8(block, equals)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      size_t next = i + 16;
      while (mask != 0) {
        const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        if (at < floor_) continue;
        if (const size_t end = lookAt(at); end > next) {
          next = end;
          break;
        }
      }
      i = std::max(next, floor_);
    }
#endif
    for (; i < n_; ++i) {
      if (kAnchors.kinds[s_[i]] != 0 && i >= floor_) {
        const size_t end = lookAt(i);
        if (end > i + 1) i = end - 1;
      }
    }
  }

 private:
  // Looks for a secret anchored at `i` and files it; answers where the scan
  // goes on (the end of the secret, or i + 1).
  size_t lookAt(size_t i) {
    const unsigned char c = s_[i];
    Found found;
    if (c == ':' || c == '=') {
      found = c == ':' && i + 2 < n_ && s_[i + 1] == '/' && s_[i + 2] == '/' ? urlPassword(i) : assignment(i);
    } else if ((c == '_' || c == 'A') && kAnchors.rulesAt(s_, n_, i) == 0) {
      return i + 1;  // no token has its anchor here
    } else {
      found = anchoredAt(i);
    }
    // A secret that would begin inside the last one found is part of it.
    if (!found || found.begin < floor_) return i + 1;
    out_->push_back({offset_ + found.begin, offset_ + found.end, found.rule});
    floor_ = found.end;
    return found.end;
  }

  // A secret of a fixed shape that is anchored at `i`: a token, a private key
  // block, a web token.
  Found anchoredAt(size_t i) {
    const uint8_t kinds = kAnchors.kinds[s_[i]];
    if (kinds & kAnchorsToken) {
      if (auto found = token(i)) return found;
    }
    if (kinds & kAnchorsBlock) return privateKey(i);
    if (kinds & kAnchorsWebToken) return i >= 2 ? webToken(i - 2) : Found{};
    return Found{};
  }

  // The same for a secret that begins at `i` (a value of an assignment).
  Found startingAt(size_t i) {
    if (i >= n_) return Found{};
    const unsigned char c = s_[i];
    if (c == '-') return privateKey(i);
    if (c == 'e' && i + 2 < n_ && s_[i + 2] == 'J') return webToken(i);
    for (const TokenRule& rule : kTokenRules) {
      if (rule.prefix[0] != static_cast<char>(c)) continue;
      const size_t anchor = i + rule.anchor;
      if (anchor < n_) {
        if (auto found = token(anchor); found && found.begin == i) return found;
      }
    }
    return Found{};
  }

  // Whether the text has `word` at `i`. Compared here rather than by memcmp:
  // the words are a few bytes, and most differ in the first.
  bool at(size_t i, std::string_view word) const {
    if (i > n_ || word.size() > n_ - i) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (s_[i + k] != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }

  // The end of the run of characters of `classes` from `i`, looking at most
  // `most` characters.
  size_t run(size_t i, uint8_t classes, size_t most = SIZE_MAX) const {
    size_t limit = most >= n_ - i ? n_ : i + most;
    while (i < limit && is(s_[i], classes)) ++i;
    return i;
  }

  // A token whose prefix has its anchor at `i`.
  Found token(size_t i) const {
    for (uint64_t rules = kAnchors.rulesAt(s_, n_, i); rules != 0; rules &= rules - 1) {
      const TokenRule& rule = kTokenRules[__builtin_ctzll(rules)];
      const size_t offset = rule.anchor;
      if (i < offset) continue;
      const size_t start = i - offset;
      if (!at(start, rule.prefix) || (start > 0 && is(s_[start - 1], kJoins))) continue;
      const size_t begin = start + rule.prefix.size();
      const size_t end = run(begin, rule.body, size_t{rule.most} + 1);
      const size_t length = end - begin;
      if (length < rule.least || length > rule.most) continue;
      if (end < n_ && is(s_[end], kAlnum)) continue;
      if (rule.varied) {
        uint8_t seen = 0;
        for (size_t k = begin; k < end; ++k) seen |= kClasses[s_[k]];
        if ((seen & kAlnum) != kAlnum) continue;
      }
      return Found{start, end, rule.rule};
    }
    return Found{};
  }

  // "-----BEGIN RSA PRIVATE KEY-----" (or any other kind of private key) to
  // its END line. A block whose end is missing (the text was cut) runs to
  // the last of the lines of key that follow its first line.
  Found privateKey(size_t i) {
    static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    if (!at(i, kBegin)) return Found{};
    const size_t labelBegin = i + kBegin.size();
    const size_t labelEnd = lineFind(labelBegin, kDashes, 80);
    if (labelEnd == std::string_view::npos) return Found{};
    std::string_view label = text_.substr(labelBegin, labelEnd - labelBegin);
    if (!label.ends_with("PRIVATE KEY") && !label.ends_with("PRIVATE KEY BLOCK")) return Found{};
    const size_t headerEnd = labelEnd + kDashes.size();
    // The header ends its line (a line break, or one escaped as in JSON), or
    // is followed by the key on the same line; otherwise it is only named.
    if (headerEnd < n_) {
      const unsigned char next = s_[headerEnd];
      const bool sameLine = next == ' ' && headerEnd + 1 < n_ && is(s_[headerEnd + 1], kBase64);
      if (next != '\n' && next != '\r' && next != '\\' && !sameLine) return Found{};
    }
    const size_t endLine = nextEnd(headerEnd);
    // The largest keys take a few kilobytes; an END further on belongs to
    // something else.
    if (endLine != std::string_view::npos && endLine - headerEnd <= 65536) {
      const size_t close = lineFind(endLine + kEnd.size(), kDashes, 80);
      if (close != std::string_view::npos) return Found{i, close + kDashes.size(), kPrivateKey};
    }
    size_t end = headerEnd;
    for (size_t line = headerEnd; line < n_;) {
      size_t next = line;
      if (s_[next] == '\r') ++next;
      if (next < n_ && s_[next] == '\n') ++next;
      if (next == line) break;
      const size_t body = run(next, kBase64);
      size_t stop = body;
      while (stop < n_ && s_[stop] == '=') ++stop;
      if (stop == next || (stop < n_ && s_[stop] != '\r' && s_[stop] != '\n')) break;
      end = stop;
      line = stop;
    }
    return Found{i, end, kPrivateKey};
  }

  // Where `word` begins within `most` characters of `from` on the same line.
  size_t lineFind(size_t from, std::string_view word, size_t most) const {
    for (size_t k = from; k < n_ && k - from <= most; ++k) {
      if (s_[k] == '\n') return std::string_view::npos;
      if (s_[k] == static_cast<unsigned char>(word[0]) && at(k, word)) return k;
    }
    return std::string_view::npos;
  }

  // The first "-----END " at or after `from`. The answer of the last search
  // is kept, so that however many blocks begin, the text is searched once.
  size_t nextEnd(size_t from) {
    if (!(searchedFrom_ != std::string_view::npos && from >= searchedFrom_ &&
          (foundEnd_ == std::string_view::npos || foundEnd_ >= from))) {
      foundEnd_ = text_.find("-----END ", from);
      searchedFrom_ = from;
    }
    return foundEnd_;
  }

  // header.payload.signature, each base64url, the first two JSON objects
  // ("eyJ" is how base64 begins "{"").
  Found webToken(size_t i) const {
    if (!at(i, "eyJ") || (i > 0 && is(s_[i - 1], kUrlSafe | kDot))) return Found{};
    const size_t header = run(i, kUrlSafe);
    if (header - i < 10 || header >= n_ || s_[header] != '.' || !at(header + 1, "eyJ")) return Found{};
    const size_t payload = run(header + 1, kUrlSafe);
    if (payload - header - 1 < 10 || payload >= n_ || s_[payload] != '.') return Found{};
    const size_t signature = run(payload + 1, kUrlSafe);
    if (signature - payload - 1 < 16) return Found{};
    return Found{i, signature, kWebToken};
  }

  // A value that is no secret but stands for one: a variable, a template, a
  // mask.
  static bool placeholder(std::string_view value) {
    const char first = value.front();
    if (first == '$' || first == '{' || first == '<' || first == '%' || first == '[' || first == '(') return true;
    for (char c : value) {
      if (c != '*' && c != 'x' && c != 'X' && c != '.') return false;
    }
    return true;
  }

  // The words that examples put where a password goes (user:password@host).
  static bool exampleWord(std::string_view password) {
    if (password.size() > 8) return false;
    char folded[8];
    for (size_t k = 0; k < password.size(); ++k) folded[k] = lower(static_cast<unsigned char>(password[k]));
    const std::string_view word(folded, password.size());
    return word == "password" || word == "passwd" || word == "pass" || word == "pwd" || word == "pw" ||
           word == "secret";
  }

  // scheme://user:password@host: the password.
  Found urlPassword(size_t i) const {
    size_t scheme = i;
    while (scheme > 0 && i - scheme < 32 && (is(s_[scheme - 1], kAlnum | kDot | kDash) || s_[scheme - 1] == '+')) {
      --scheme;
    }
    if (scheme == i || !is(s_[scheme], kUpper | kLower)) return Found{};
    const size_t user = i + 3;
    const size_t limit = n_ - user > 256 ? user + 256 : n_;
    size_t colon = std::string_view::npos;
    for (size_t k = user; k < limit; ++k) {
      const unsigned char c = s_[k];
      if (c == '@') {
        if (colon == std::string_view::npos || colon + 1 == k) return Found{};
        if (k + 1 >= n_ || !(is(s_[k + 1], kAlnum) || s_[k + 1] == '[')) return Found{};
        const std::string_view password = text_.substr(colon + 1, k - colon - 1);
        if (placeholder(password) || exampleWord(password)) return Found{};
        return Found{colon + 1, k, kUrlPassword};
      }
      if (c == ':' && colon == std::string_view::npos) colon = k;
      if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
          c == '\\' || c == '`' || c == 0x7F) {
        return Found{};
      }
    }
    return Found{};
  }

  // What a name says its value is, by how it ends (letter case and the
  // separators _ - . aside): nothing for a name that holds no secret.
  static std::optional<std::string_view> secretKind(std::string_view name) {
    // The name's last 16 letters and digits, folded; the longest ending
    // looked for has 15.
    char folded[16];
    size_t length = 0, total = 0;
    for (size_t k = name.size(); k-- > 0;) {
      const unsigned char c = static_cast<unsigned char>(name[k]);
      if (!is(c, kAlnum)) continue;
      ++total;
      if (length < sizeof folded) folded[sizeof folded - 1 - length++] = lower(c);
    }
    const std::string_view key(folded + sizeof folded - length, length);
    if (key.ends_with("secretaccesskey")) return kSecretAccessKey;
    if (key.ends_with("password") || key.ends_with("passwd") || key.ends_with("passphrase")) return kPassword;
    // PWD and OLDPWD are the shell's working folders.
    const bool whole = total == length;
    if (key.ends_with("pwd") && !(whole && (key == "pwd" || key == "oldpwd"))) return kPassword;
    if (key.ends_with("pass")) {
      // "pass" alone or as a word of its own ("db_pass"), not "bypass".
      std::string_view word = name;
      while (!is(static_cast<unsigned char>(word.back()), kAlnum)) word.remove_suffix(1);
      const size_t before = word.size() - 4;
      if (before == 0 || !is(static_cast<unsigned char>(word[before - 1]), kAlnum)) return kPassword;
    }
    if (key.ends_with("secret")) return kSecret;
    if (key.ends_with("token") || (whole && key == "authorization")) return kToken;
    if (key.ends_with("apikey") || key.ends_with("accesskey") || key.ends_with("secretkey") ||
        key.ends_with("privatekey") || key.ends_with("authkey") || key.ends_with("masterkey")) {
      return kKey;
    }
    return std::nullopt;
  }

  // Whether a value assigned to a secret's name is long and varied enough to
  // be one: not a word, a number, a UUID, or code that refers to the secret.
  static bool credentialLike(std::string_view value) {
    if (value.size() < 8 || placeholder(value)) return false;
    // Words with spaces between them are a phrase or a description, not a key.
    if (value.find(' ') != std::string_view::npos || value.find('\t') != std::string_view::npos) return false;
    uint8_t seen = 0;
    bool other = false;
    // Whether the value is a path of names in code: config.db.password,
    // process.env.TOKEN, options?.token.
    bool reference = true, segmentStart = true;
    size_t dots = 0;
    for (size_t k = 0; k < value.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(value[k]);
      seen |= kClasses[c] & (kUpper | kLower | kDigit);
      const bool nameCharacter = is(c, kAlnum | kUnderscore) || c == '$';
      if (!is(c, kAlnum | kUnderscore)) other = true;
      if (c == '?' && k + 1 < value.size() && value[k + 1] == '.') continue;
      if (c == '.') {
        ++dots;
        if (segmentStart) reference = false;
        segmentStart = true;
        continue;
      }
      if (!nameCharacter || (segmentStart && is(c, kDigit))) reference = false;
      segmentStart = false;
    }
    if (reference && dots > 0 && !segmentStart) return false;
    const int kinds = ((seen & kUpper) != 0) + ((seen & kLower) != 0) + ((seen & kDigit) != 0) + other;
    if (kinds < 2) return false;
    if (value.size() == 36 && value[8] == '-' && value[13] == '-' && value[18] == '-' && value[23] == '-') {
      bool uuid = true;
      for (size_t k = 0; k < 36 && uuid; ++k) {
        uuid = (k == 8 || k == 13 || k == 18 || k == 23) || is(static_cast<unsigned char>(value[k]), kHex | kUpper);
      }
      if (uuid) return false;
    }
    // Shannon entropy of the characters, in bits per character.
    uint16_t counts[256] = {};
    for (char c : value) ++counts[static_cast<unsigned char>(c)];
    double entropy = 0;
    const double total = static_cast<double>(value.size());
    for (uint16_t count : counts) {
      if (count == 0) continue;
      const double p = count / total;
      entropy -= p * std::log2(p);
    }
    // Letters alone are a name in code (refreshToken, isPublicClient) unless
    // long and as varied as a random key.
    const bool lettersOnly = (seen & kDigit) == 0 && !other;
    return lettersOnly ? value.size() >= 20 && entropy >= 4.0 : entropy >= 3.0;
  }

  // name=value, name: value, "name": "value", name := value: the value, when
  // the name is a secret's and the value looks like one.
  Found assignment(size_t i) {
    const unsigned char op = s_[i];
    const unsigned char before = i > 0 ? s_[i - 1] : 0, after = i + 1 < n_ ? s_[i + 1] : 0;
    if (op == '=' && (after == '=' || after == '>' || before == '=' || before == '!' || before == '<' ||
                      before == '>')) {
      return Found{};
    }
    if (op == ':' && (after == ':' || before == ':')) return Found{};
    size_t k = i;
    if (op == '=' && before == ':') --k;
    for (int spaces = 0; spaces < 4 && k > 0 && (s_[k - 1] == ' ' || s_[k - 1] == '\t'); ++spaces) --k;
    for (int quotes = 0; quotes < 3 && k > 0 && (s_[k - 1] == '"' || s_[k - 1] == '\'' || s_[k - 1] == '\\');
         ++quotes) {
      --k;
    }
    const size_t nameEnd = k;
    // Most names end in two letters no secret's name ends in (JSON's keys
    // above all: this is the common way out).
    if (nameEnd < 2) return Found{};
    const char last = lower(s_[nameEnd - 1]), second = lower(s_[nameEnd - 2]);
    const bool mayBe = last == 'd'   ? second == 'r' || second == 'w'  // password, passwd, pwd
                       : last == 'e' ? second == 's'                   // passphrase
                       : last == 's' ? second == 's'                   // pass
                       : last == 't' ? second == 'e'                   // secret
                       : last == 'n' ? second == 'e' || second == 'o'  // token, authorization
                       : last == 'y' && second == 'e';                 // api_key and the like
    if (!mayBe) return Found{};
    while (k > 0 && nameEnd - k < 64 && is(s_[k - 1], kNameCharacter)) --k;
    if (k == nameEnd || (k > 0 && is(s_[k - 1], kNameCharacter))) return Found{};
    // "\nPWD=…" in JSON-escaped text: the name begins after the escape.
    if (k > 0 && s_[k - 1] == '\\' && (s_[k] == 'n' || s_[k] == 't' || s_[k] == 'r') && k + 1 < nameEnd) ++k;
    const std::optional<std::string_view> kind = secretKind(text_.substr(k, nameEnd - k));
    if (!kind) return Found{};

    size_t v = i + 1;
    for (int spaces = 0; spaces < 8 && v < n_ && (s_[v] == ' ' || s_[v] == '\t'); ++spaces) ++v;
    if (*kind == kToken) {
      for (std::string_view scheme : {"Bearer ", "bearer ", "Basic ", "Token ", "token "}) {
        if (at(v, scheme)) {
          v += scheme.size();
          break;
        }
      }
    }
    unsigned char quote = 0;
    bool escaped = false;
    if (v + 1 < n_ && s_[v] == '\\' && s_[v + 1] == '"') {
      quote = '"';
      escaped = true;
      v += 2;
    } else if (v < n_ && (s_[v] == '"' || s_[v] == '\'' || s_[v] == '`')) {
      quote = s_[v++];
    }
    const size_t limit = n_ - v > 513 ? v + 513 : n_;
    size_t e = v;
    if (quote != 0) {
      while (e < limit && s_[e] != quote && s_[e] != '\n' && !(escaped && s_[e] == '\\')) ++e;
      if (e == limit || s_[e] != (escaped ? '\\' : quote)) return Found{};
    } else {
      while (e < limit) {
        const unsigned char c = s_[e];
        if (c <= ' ' || c == '"' || c == '\'' || c == '`' || c == ',' || c == ';' || c == '&' || c == '<' ||
            c == '>' || c == '(' || c == ')' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\\') {
          break;
        }
        ++e;
      }
      if (e == limit && e < n_) return Found{};  // too long to be one value
      if (e < n_ && s_[e] == '(') return Found{};  // a call in code: token = fetchToken(…)
    }
    if (e == v) return Found{};
    // A value of a known shape is left to its own rule, found next.
    if (startingAt(v)) return Found{};
    std::string_view value = text_.substr(v, e - v);
    if (*kind == kSecretAccessKey) {
      if (value.size() == 40 && run(v, kBase64) == e) return Found{v, e, kSecretAccessKey};
      if (!credentialLike(value)) return Found{};
      return Found{v, e, kKey};
    }
    if (!credentialLike(value)) return Found{};
    return Found{v, e, *kind};
  }

  std::string_view text_;
  const unsigned char* s_;
  size_t n_;
  std::vector<SecretMatch>* out_ = nullptr;
  size_t offset_ = 0;
  size_t floor_ = 0;  // the end of the last secret found
  size_t searchedFrom_ = std::string_view::npos;
  size_t foundEnd_ = std::string_view::npos;
};

}  // namespace

void findSecrets(std::string_view text, std::vector<SecretMatch>& out, size_t offset) {
  Scanner(text).run(out, offset);
}

std::vector<SecretMatch> findSecrets(std::string_view text) {
  std::vector<SecretMatch> out;
  findSecrets(text, out, 0);
  return out;
}

namespace {

// The length in bytes of the character that begins at `at`: a UTF-8 lead
// byte and the continuation bytes that follow it, up to the length it
// announces; any other byte is a character of its own.
size_t characterLength(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t announced = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
  size_t length = 1;
  while (length < announced && at + length < text.size() &&
         (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

}  // namespace

std::string maskedSecret(std::string_view secret) {
  size_t characters = 0;
  for (size_t at = 0; at < secret.size(); at += characterLength(secret, at)) ++characters;
  // A short secret shows less of itself: a third, at most four characters.
  const size_t shown = std::min<size_t>(4, characters / 3);
  size_t end = 0;
  for (size_t counted = 0; counted < shown; ++counted) end += characterLength(secret, end);
  return std::string(secret.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace tavix::CaptureCtl
