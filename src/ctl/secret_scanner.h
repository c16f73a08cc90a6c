#pragma once
// Finds what looks like a credential in captured text: the spans a person
// should look at before a conversation leaves the machine.
//
//   std::vector<SecretMatch> found = findSecrets(text);
//   for (const SecretMatch& m : found) text.substr(m.begin, m.end - m.begin) is
//   the secret (m.rule says what it looks like), the matches in order of
//   `begin`, never overlapping.
//
// The rules follow the formats the services publish for their keys and
// tokens, and a few shapes that hold a secret whatever issued it:
//   - cloud access key ids (AKIA, ASIA and the other four-letter kinds, then
//     16 upper-case letters and digits) and a 40-character secret access key
//     assigned to a name like aws_secret_access_key;
//   - private key blocks, "-----BEGIN … PRIVATE KEY-----" to its END line;
//   - service tokens by their prefixes: GitHub (ghp_ gho_ ghu_ ghs_ ghr_
//     github_pat_), GitLab (glpat-), Slack (xoxb- xoxp- …), Stripe (sk_live_
//     rk_live_ and _test_), Google API keys (AIza), OpenAI (sk-, sk-proj-) and
//     Anthropic (sk-ant-) keys, npm (npm_), PyPI (pypi-), Hugging Face (hf_),
//     DigitalOcean (dop_v1_) and Shopify (shpat_ …);
//   - the password of a URL (scheme://user:password@host);
//   - JSON Web Tokens (eyJ….eyJ….signature);
//   - a value assigned to a name that ends in password, secret, token, API key
//     and the like (password=…, "client_secret": "…", export API_TOKEN=…,
//     Authorization: Bearer …) when the value is long and varied enough to be
//     a credential rather than a word, a placeholder or a reference to one.
// Look-alikes are left alone: commit hashes, UUIDs, hexadecimal digests and
// the receiver's own session keys and digests match no rule.
//
// The text is read once, left to right, with no backtracking: each rule is a
// plain scanner that looks at a bounded stretch around a few anchor
// characters (or, for a private key block, finds its end once), so the time
// grows with the text's length whatever it holds.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::CaptureCtl {

struct SecretMatch {
  size_t begin = 0;       // byte offset of the secret's first byte
  size_t end = 0;         // byte offset just past its last byte
  std::string_view rule;  // what it looks like, for people: "GitHub token", "password in URL"
};

// The likely secrets in the text, in order, never overlapping.
std::vector<SecretMatch> findSecrets(std::string_view text);

// The same, appended to `out` (kept, so that a caller scanning many texts can
// reuse one vector), with `offset` added to every position.
void findSecrets(std::string_view text, std::vector<SecretMatch>& out, size_t offset = 0);

// A secret as a listing shows it when it is not to be shown: its first four
// characters (whole UTF-8 characters) and "…".
std::string maskedSecret(std::string_view secret);

}  // namespace tavix::CaptureCtl
