#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "primitives/preflight_records.h"

namespace installer {

// Whether an entry of the record's "owned_files" names a file inside the installation:
// non-empty, relative, without zero byte, line feed, carriage return, ":" or "\", without
// empty, "." or ".." elements, and not the record itself.
bool ValidOwnedPath(std::string_view entry);

// The record's JSON text parsed without comments, refusing a key repeated within one object
// and any parse event nested 9 or more containers deep (std::runtime_error); syntax and
// encoding errors are the JSON library's.
nlohmann::json ParseInstallRecordJson(const std::string& text);

// Reads the install record of a target folder that holds something the platform reader did
// not recognise: sets the installed version and counts the record and every owned file into
// `existing_bytes`. On a Windows host an owned maintenance program excuses other owned files
// that are missing. Raises "installed-unknown" (a missing, damaged or foreign record, or an
// owned file that is not there as a plain file) or "cancelled".
void ReadInstallRecord(PathInspection& inspection, const std::string& product, bool windows_host,
                       const std::atomic<bool>& cancel);

}  // namespace installer
