#pragma once

#include <string_view>

namespace installer {

// Decides whether a URL may be fetched: printable ASCII of 1 to 8,192 bytes, an absolute
// URI with a host and a "/" path, no credentials, no fragment, a port from 1 to 65535 if
// any, and scheme "https" (test mode: only "http" to host 127.0.0.1). Raises the matching
// "manifest-invalid" PreflightError otherwise. Queries are allowed.
void ValidateUrl(std::string_view url, bool test_mode);

}  // namespace installer
