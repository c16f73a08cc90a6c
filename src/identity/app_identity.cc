/*
 * Reads the variant and its name from the bundle or the environment and derives the folder, app,
 * keychain and URL-scheme names from them. lookUp prefers a bundle string over the environment
 * variable; readVariant then normalises the result, while readVariantName leaves it as given.
 * variant() and variantName() keep their first result in function-local statics, so every derived
 * name rests on values fixed at first use. supportFolder and captureFolder still consult the
 * environment they are passed on each call.
 */
#include "identity/app_identity.h"

#include "text/unicode_text.h"

namespace tavix::AppIdentity {
namespace {

// The bundle's string value for the key, else the environment's value for the
// variable. Bytes that are not UTF-8 become U+FFFD, so every later text rule
// sees valid text.
std::string lookUp(const BundleInfo& bundle, const char* key, const process::Environment& env, const char* variable) {
  // A bundle string, even a blank one, ends the lookup; only a missing or non-string bundle value
  // lets the environment variable count.
  if (std::optional<std::string> fromBundle = bundle.string(key)) return text::repairUtf8(*fromBundle);
  auto found = env.find(variable);
  if (found != env.end()) return text::repairUtf8(found->second);
  return {};
}

// Trims, then lower-cases: "  Beta\n" gives "beta".
std::string normalise(std::string_view variant) { return text::lowerCase(text::trimWhiteSpace(variant)); }

}  // namespace

std::string readVariant(const BundleInfo& bundle, const process::Environment& env) {
  return normalise(lookUp(bundle, kVariantKey, env, kVariantVariable));
}

std::string readVariantName(const BundleInfo& bundle, const process::Environment& env) {
  return lookUp(bundle, kVariantNameKey, env, kVariantNameVariable);
}

// Not validated, so text the checking constructor would reject, such as "beta build_1", still
// yields a profile.
AppProfile profileFor(std::string_view variant) { return AppProfile::unvalidated(normalise(variant)); }

std::string keychainServiceFor(std::string_view variant, std::string_view service) {
  std::string name(kKeychainPrefix);
  // An empty variant adds no dot: ("", "x") gives "com.tavix.x".
  if (!variant.empty()) {
    name += variant;
    name += '.';
  }
  name += service;
  return name;
}

const std::string& variant() {
  // A function-local static is initialised once, even under concurrent first calls, so later
  // environment changes are never seen.
  static const std::string value = readVariant(BundleInfo::main(), process::currentEnvironment());
  return value;
}

const std::string& variantName() {
  static const std::string value = readVariantName(BundleInfo::main(), process::currentEnvironment());
  return value;
}

AppProfile profile() { return profileFor(variant()); }

std::string supportFolder(const process::Environment& env) { return profile().folder(process::homeFolder(env)); }

std::string captureFolder(const process::Environment& env) {
  auto it = env.find(kCaptureRootVariable);
  // The environment's value is returned as it is, even when empty or relative.
  return it != env.end() ? it->second : supportFolder(env) + "/Capture";
}

std::string appName() { return profile().appName(variantName()); }

std::string keychainService(std::string_view service) { return keychainServiceFor(variant(), service); }

std::string urlScheme() { return profile().urlScheme(); }

}  // namespace tavix::AppIdentity
