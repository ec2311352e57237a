#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace installer {

// Name of the product folder and of the files that mark an installation of the product.
inline constexpr const char* kProductFolderName = "Velmora企业版";
inline constexpr const char* kInstallRecordName = ".ordane-morvel-install.json";
inline constexpr const char* kMaintenanceName = "installer-maintenance.exe";

// Whether the typed location is an acceptable absolute folder for the platform ("macos" or
// "windows"). Raises "path-invalid" or "platform-unsupported", never retryable.
void ValidateInstallPath(const std::string& location, const std::string& platform);

// The path that is locked and inspected: the lexically normal location, on "macos" with the
// application bundle's folder name appended.
std::filesystem::path InstallTarget(const std::string& location, const std::string& platform,
                                    const std::string& product);

// The transaction workspace next to the target:
// <parent>/.<product>-<24 hex digits of the target identity's digest>.transaction
std::filesystem::path InstallWorkspace(const std::filesystem::path& target,
                                       const std::string& product);

// True when a failure with this code sends the user back to choosing a location.
bool NeedsPathSelection(std::string_view code);

// The folder the product would be installed into when the user picks `location`: a folder
// with unrelated content gets the product folder inside it.
std::filesystem::path ProductDirectory(const std::filesystem::path& location);

// A free folder to offer instead of a Windows product directory that holds unknown content:
// the directory itself or "<directory> (i)" for i up to 100. On any error, or when nothing
// fits, the given directory. `is_requested_location` says the directory is the location the
// user chose (so an installation found there is not offered back).
std::filesystem::path SuggestedWindowsDirectory(const std::filesystem::path& product_directory,
                                                const std::string& product,
                                                bool is_requested_location);

}  // namespace installer
