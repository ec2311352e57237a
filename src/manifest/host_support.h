#pragma once

#include <string>
#include <string_view>

#include "manifest/host.h"
#include "manifest/release_manifest.h"

namespace installer {

// The running machine; raises "platform-unsupported" when its OS version cannot be read.
// The architecture describes the machine, not the process.
Host NativeHost();

// The lowest OS version the product supports on `platform`.
std::string MinimumOsVersion(std::string_view platform);

// Raises "os-too-old" when the host is below its platform's baseline.
void CheckHostSupported(const Host& host);

// The package of `manifest` for `host`. Raises "installer-too-old" (checked first, before
// any package is looked at), "os-too-old" or "no-version" (retryable).
const ReleasePackage& SelectPackage(const ReleaseManifest& manifest, const Host& host,
                                    const std::string& installer_version);
// The result refers into the manifest, so the manifest must outlive it.
const ReleasePackage& SelectPackage(ReleaseManifest&& manifest, const Host& host,
                                    const std::string& installer_version) = delete;

}  // namespace installer
