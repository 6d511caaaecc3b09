#pragma once

// Constants fixed at build time.
namespace VLBuildInfo {
inline constexpr const char* kBundleIdentifier = "com.halvex.Vorlen";
inline constexpr const char* kLauncherBundleIdentifier = "com.halvex.VLLauncher";
// The previous generation of the client; it must not run beside this one.
inline constexpr const char* kLegacyBundleIdentifier = "me.vorlen.mac";
// The file-manager companion of the Finder extension, asked to quit at start-up.
inline constexpr const char* kFinderCompanionBundleIdentifier = "com.pelmont.VorlenFinder";
inline constexpr const char* kExecutableName = "Vorlen";
const char* shortVersion(); // e.g. "3.2.0"
const char* buildNumber();  // e.g. "3200"
} // namespace VLBuildInfo
