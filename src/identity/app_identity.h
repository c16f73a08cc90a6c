#pragma once
// The variant of the running application and the names derived from it.
//
// The variant and its human-readable name are read once per process, on first
// use, from the bundle's information dictionary or else the environment, and
// never change afterwards. The read* functions are the same rules over an
// injected dictionary and environment, for tests and for callers that hold
// their own environment.

#include <string>
#include <string_view>

#include "identity/app_profile.h"
#include "platform/bundle_info.h"
#include "platform/process.h"

namespace tavix::AppIdentity {

inline constexpr const char* kVariantKey = "TessaryVariant";
inline constexpr const char* kVariantNameKey = "TessaryVariantName";
inline constexpr const char* kVariantVariable = "TESSARY_VARIANT";
inline constexpr const char* kVariantNameVariable = "TESSARY_VARIANT_NAME";
// The capture folder, when the environment names one.
inline constexpr const char* kCaptureRootVariable = "TESSARY_CAPTURE_ROOT";

// The maker's reverse-DNS prefix of keychain service names.
inline constexpr std::string_view kKeychainPrefix = "com.tavix.";

// The bundle's "TessaryVariant" when it is a string (even a blank one), else
// the environment's "TESSARY_VARIANT", else empty; trimmed of white space and
// line breaks and lower-cased. Not validated.
std::string readVariant(const BundleInfo& bundle, const process::Environment& env);

// The bundle's "TessaryVariantName" when it is a string, else the
// environment's "TESSARY_VARIANT_NAME", else empty; unchanged.
std::string readVariantName(const BundleInfo& bundle, const process::Environment& env);

// The profile of a variant text: trimmed of white space and line breaks and
// lower-cased, not validated.
AppProfile profileFor(std::string_view variant);

// The keychain service name for a service of the given variant.
std::string keychainServiceFor(std::string_view variant, std::string_view service);

// This process's variant and variant name (BundleInfo::main() and the
// process environment, read once, thread-safe).
const std::string& variant();
const std::string& variantName();

// profileFor(variant()).
AppProfile profile();
// profile().folder(homeFolder(env)); the home folder is looked up on each call.
std::string supportFolder(const process::Environment& env);
// The capture folder both programs use: the environment's
// "TESSARY_CAPTURE_ROOT" when set, else "Capture" in supportFolder(env).
std::string captureFolder(const process::Environment& env);
// profile().appName(variantName()).
std::string appName();
// kKeychainPrefix, then variant() and "." when the variant is not empty, then
// the service.
std::string keychainService(std::string_view service);
// profile().urlScheme().
std::string urlScheme();

}  // namespace tavix::AppIdentity
