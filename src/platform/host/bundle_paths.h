#pragma once

#include <string>

namespace installer::host {

// Absolute path of the running executable.
std::string ExecutablePath();

// The bundle's Contents folder: two levels above the executable (Contents/MacOS/<exe>).
std::string BundleContentsDirectory();

// Contents/Resources of the running bundle.
std::string BundleResourcesDirectory();

}  // namespace installer::host
