#pragma once

#include <filesystem>
#include <string>

namespace installer {

// Validates the code signature of `path` (a bundle or an executable) strictly, nested code
// included, against the code requirement text `requirement`. Raises "path-invalid" when the
// path or the requirement is not UTF-8, else "signature-invalid" on any failure.
void VerifyMacCode(const std::filesystem::path& path, const std::string& requirement);
// The same for the code held open as `fd`; "path-invalid" only for a requirement that is not
// UTF-8.
void VerifyMacCodeAt(int fd, const std::string& requirement);

// Reads the single executable at `path` once and validates the signature of exactly those
// bytes as VerifyMacCode does; returns them, so that what is used afterwards is what was
// checked, whatever happens to the file. Raises "path-invalid" or "signature-invalid" (also
// for a file that is missing, a link, not regular or too large to hold).
std::string ReadVerifiedMacExecutable(const std::filesystem::path& path,
                                      const std::string& requirement);

// Requires a slice for `architecture` ("arm64" or "x86_64" only) in the executable at
// `executable`. Raises "bundle-architecture".
void VerifyMacExecutableArchitecture(const std::filesystem::path& executable,
                                     const std::string& architecture);
// The same for the executable held open as `fd`.
void VerifyMacExecutableArchitectureAt(int fd, const std::string& architecture);

}  // namespace installer
