#include "ctl/secret_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "large_inputs.h"

namespace tavix::CaptureCtl {
namespace {

using testing::repeat;

std::string alnum(size_t count) {
  static const std::string kPool = "a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuVwXyZ";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += kPool[(i * 7) % kPool.size()];
  return out;
}

std::string hex(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "0123456789abcdef"[(i * 5 + 3) % 16];
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string secret;  // what is found; empty when nothing is
  std::string rule;
};

// Each rule with a real format it finds and a near miss it leaves alone,
// then the look-alikes that no rule may take.
std::vector<Case> cases() {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string anthropic = "sk-ant-api03-" + alnum(80) + "-_AA";
  return {
      {"access key id", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n", "AKIAIOSFODNN7EXAMPLE", "cloud access key id"},
      {"session access key id", "\"AccessKeyId\": \"ASIAY34FZKBOKMUTVV7A\"", "ASIAY34FZKBOKMUTVV7A",
       "cloud access key id"},
      {"access key id one short", "AKIAIOSFODNN7EXAMPL", "", ""},
      {"access key id inside a longer word", "XAKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLEX", "", ""},
      {"secret access key", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "cloud secret access key"},
      {"the same 40 characters under no name", "checksum wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", ""},
      {"private key block",
       "key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----\nok",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU=\n-----END OPENSSH PRIVATE KEY-----",
       "private key"},
      {"private key block cut short", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq2Vy+/Zz\n[cut here]",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq2Vy+/Zz", "private key"},
      {"a private key header named in prose", "a file that starts with \"-----BEGIN RSA PRIVATE KEY-----\" and ends "
       "with -----END RSA PRIVATE KEY-----", "", ""},
      {"public key block", "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0B\n-----END PUBLIC KEY-----", "", ""},
      {"GitHub token", "remote: ghp_" + alnum(36) + " done", "ghp_" + alnum(36), "GitHub token"},
      {"GitHub token one short", "ghp_" + alnum(35), "", ""},
      {"GitHub fine-grained token", "github_pat_" + alnum(22) + "_" + alnum(59),
       "github_pat_" + alnum(22) + "_" + alnum(59), "GitHub token"},
      {"GitHub token in an assignment keeps its own rule", "GITHUB_TOKEN=ghs_" + alnum(36), "ghs_" + alnum(36),
       "GitHub token"},
      {"GitLab token", "PRIVATE-TOKEN: glpat-" + alnum(20), "glpat-" + alnum(20), "GitLab token"},
      {"GitLab word", "see glpat-docs", "", ""},
      {"Slack token", "xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
       "xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "Slack token"},
      {"Slack-like prefix of no kind", "xoxq-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", "", ""},
      {"Stripe secret key", "stripe.api_key = \"sk_live_" + alnum(24) + "\"", "sk_live_" + alnum(24), "Stripe key"},
      {"Stripe publishable key", "pk_live_" + alnum(24), "", ""},
      {"Google API key", "key=AIzaSyD" + alnum(32), "AIzaSyD" + alnum(32), "Google API key"},
      {"Google API key one short", "AIzaSyD" + alnum(31), "", ""},
      {"OpenAI key", "OPENAI_API_KEY=sk-proj-" + alnum(48), "sk-proj-" + alnum(48), "OpenAI key"},
      {"hyphenated name after sk-", "pip install sk-learn-extra-tools-for-model-selection", "", ""},
      {"Anthropic key", "x-api-key: " + anthropic, anthropic, "Anthropic key"},
      {"Anthropic prefix alone", "sk-ant-api03-short", "", ""},
      {"npm token", "//registry.npmjs.org/:_authToken=npm_" + alnum(36), "npm_" + alnum(36), "npm token"},
      {"npm setting", "npm_config_cache=/home/me/.npm", "", ""},
      {"PyPI token", "password = pypi-AgEIcHlwaS5vcmc" + alnum(60), "pypi-AgEIcHlwaS5vcmc" + alnum(60),
       "PyPI token"},
      {"PyPI package name", "pypi-package-index", "", ""},
      {"Hugging Face token", "HF_TOKEN=hf_" + alnum(34), "hf_" + alnum(34), "Hugging Face token"},
      {"Hugging Face function", "from huggingface_hub import hf_hub_download", "", ""},
      {"DigitalOcean token", "dop_v1_" + hex(64), "dop_v1_" + hex(64), "DigitalOcean token"},
      {"DigitalOcean token one short", "dop_v1_" + hex(63), "", ""},
      {"Shopify token", "shpat_" + hex(32), "shpat_" + hex(32), "Shopify token"},
      {"Shopify-like, not hexadecimal", "shpat_" + hex(31) + "g", "", ""},
      {"password in URL", "DATABASE_URL=postgres://admin:s3cr3t-P4ss@db.example.com:5432/app", "s3cr3t-P4ss",
       "password in URL"},
      {"URL with a port, no password", "https://example.com:8443/path?q=1 and https://user@example.com/", "", ""},
      {"URL with the word password", "postgres://user:password@localhost/app", "", ""},
      {"URL with a placeholder password", "postgres://user:${DB_PASSWORD}@db/app", "", ""},
      {"JSON Web Token", "Authorization: Bearer " + jwt, jwt, "JSON Web Token"},
      {"a JWT header alone", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9", "", ""},
      {"password assignment", "DB_PASSWORD=Tr0ub4dor#3x!\n", "Tr0ub4dor#3x!", "password"},
      {"a word as the password", "password=changemeplease", "", ""},
      {"JSON password", R"({"user": "me", "password": "hV9#xq2!Lm"})", "hV9#xq2!Lm", "password"},
      {"JSON password in escaped JSON", R"({\"password\":\"hV9#xq2!Lm\"})", "hV9#xq2!Lm", "password"},
      {"JSON password that is a word", R"({"password": "password"})", "", ""},
      {"secret", "client_secret: 8f2Kq9xLmN3pQr7s", "8f2Kq9xLmN3pQr7s", "secret"},
      {"secret flag", "secret: true\nis_secret = False", "", ""},
      {"token", "export API_TOKEN='Zx81bQpR4mT0vWq2'", "Zx81bQpR4mT0vWq2", "token"},
      {"names in code", "token = this.refreshToken;\nsecret: isPublicClient,\nkey = options?.api_key\n"
       "apiKey = readKey(file)", "", ""},
      {"a description in quotes", "kUrlPassword = \"password in URL 2\"", "", ""},
      {"token count and call", "max_tokens=4096\ntoken = getToken()\ntoken: ${{ secrets.TOKEN }}", "", ""},
      {"bearer token", "Authorization: Bearer abcDEF123456ghiJKL789", "abcDEF123456ghiJKL789", "token"},
      {"bearer variable", "Authorization: Bearer $TOKEN", "", ""},
      {"API key", "api_key=9aK3xP0qLz7Rt2Vb", "9aK3xP0qLz7Rt2Vb", "API key"},
      {"API key from code", "api_key = settings.stripe.api_key", "", ""},
      {"masked password", "password: ********", "", ""},
      {"commit hash", "commit 3f9a1c2e8b7d6f5a4c3b2a1f0e9d8c7b6a5f4e3d\nAuthor: A <a@example.com>", "", ""},
      {"UUID", "\"session_id\": \"0b7c2f0e-8a5d-4c3b-9e1f-2a6d7c8b9e0f\"", "", ""},
      {"token that is a UUID", "request_token=0b7c2f0e-8a5d-4c3b-9e1f-2a6d7c8b9e0f", "", ""},
      {"SHA-256 digest", "sha256:" + hex(64) + "  file.tar.gz", "", ""},
      {"the receiver's keys and digests",
       R"({"tavix_session_key":"0b7c2f0e-8a5d-4c3b-9e1f-2a6d7c8b9e0f","tavix_prompt_key":"p-1a2B3c4D5e6F",)"
       R"("tavix_request_digest":")" + hex(64) + R"("})",
       "", ""},
      {"working folder in JSON-escaped text", R"({"stdout":"HOME=/root\nPWD=/home/me/project-2024\n"})", "", ""},
      {"working folder", "PWD=/home/me/project-2024\nOLDPWD=/home/me/Src_1", "", ""},
      {"a repository address", "git@github.com:org/repo.git and ssh://git@host:22/x", "", ""},
      {"prose", "The password must be changed: the token expires, the secret is kept.", "", ""},
  };
}

TEST(SecretScanner, EachRuleFindsItsFormatAndLeavesItsNearMiss) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<SecretMatch> found = findSecrets(c.text);
    if (c.secret.empty()) {
      for (const SecretMatch& m : found) {
        ADD_FAILURE() << m.rule << ": " << c.text.substr(m.begin, m.end - m.begin);
      }
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(c.text.substr(found[0].begin, found[0].end - found[0].begin), c.secret);
    EXPECT_EQ(found[0].rule, c.rule);
  }
}

TEST(SecretScanner, SecretsOfATextComeInOrderWithOffsets) {
  const std::string text = "cat .env\nAWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n"
                           "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
                           "SLACK=xoxp-1234567890-1234567890123-AbCdEfGhIjKl\n";
  std::vector<SecretMatch> found;
  findSecrets(text, found, 1000);
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> rules;
  size_t last = 1000;
  for (const SecretMatch& m : found) {
    EXPECT_GE(m.begin, last);
    EXPECT_LT(m.begin, m.end);
    EXPECT_LE(m.end, 1000 + text.size());
    last = m.end;
    rules.emplace_back(m.rule);
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"cloud access key id", "cloud secret access key", "Slack token"}));
  EXPECT_EQ(text.substr(found[0].begin - 1000, 4), "AKIA");
}

// Shapes that would make a scanner that looks back or searches again for
// each start slow: many starts of a block with no end, of URLs with no "@",
// of names with no value. Each finishes, and finds what is there.
TEST(SecretScanner, HostileShapesAreScannedOnce) {
  const size_t kTimes = 200000;
  const struct {
    const char* name;
    std::string text;
    size_t found;
  } shapes[] = {
      {"block starts without an end", repeat("-----BEGIN RSA PRIVATE KEY-----\n", kTimes), kTimes},
      {"URL starts without a password", repeat("a://b:", kTimes), 0},
      {"names without values", repeat("password=", kTimes), 0},
      {"long run after a prefix", "ghp_" + std::string(kTimes * 20, 'a'), 0},
      {"web token starts", repeat("eyJaaaaaaaaaa.", kTimes), 0},
      {"colons", std::string(kTimes * 20, ':'), 0},
  };
  for (const auto& shape : shapes) {
    testing::finishesWithin(shape.name, [&] { EXPECT_EQ(findSecrets(shape.text).size(), shape.found) << shape.name; });
  }
}

TEST(SecretScanner, MaskingShowsAtMostFourCharacters) {
  EXPECT_EQ(maskedSecret("ghp_abcdefghijklmnop"), "ghp_\xE2\x80\xA6");
  EXPECT_EQ(maskedSecret("s3cr3t"), "s3\xE2\x80\xA6");
  EXPECT_EQ(maskedSecret("ab"), "\xE2\x80\xA6");
  EXPECT_EQ(maskedSecret("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  // Bytes that are not UTF-8 count one each: a run of stray continuation
  // bytes is not one character that shows the whole secret.
  EXPECT_EQ(maskedSecret("n" + std::string(40, '\xA1')), "n\xA1\xA1\xA1\xE2\x80\xA6");
}

}  // namespace
}  // namespace tavix::CaptureCtl
