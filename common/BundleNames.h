#pragma once
// Names the installer, its build-time archive check, the stamping tool and the tests
// agree on.
// In common/, at the ground: uses the standard library only.

namespace varnesk {

/// The client bundle: the archive's single top folder and the installed folder's name.
constexpr const char* kClientBundleName = "Orvalune Client.app";
/// Executable folder inside a bundle, with both separators.
constexpr const char* kExecutableFolder = "/Contents/MacOS/";
/// The client's executable name, without the platform's executable suffix.
constexpr const char* kClientExeName = "OrvaluneClient";
/// The folder below the user's home that receives the client bundle.
constexpr const char* kDesktopBelowHome = "/Desktop";

}  // namespace varnesk
