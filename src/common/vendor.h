#pragma once

// The vendor's hosts, in one place. The local test entry replaces the feed and API origin
// with the loopback vendor server.
namespace installer::vendor {

inline constexpr const char* kProduct = "ordane-morvel";
inline constexpr const char* kTestProduct = "ordane-morvel-installer-test";
inline constexpr const char* kTeamId = "H3N8W2R6TD";
inline constexpr const char* kInstallerVersion = "0.4.0";
inline constexpr const char* kChannel = "stable";

inline constexpr const char* kFeedUrl = "https://downloads.kestrana.com/installer/prod/stable.json";
inline constexpr const char* kApiOrigin = "https://api.kestrana.com";
inline constexpr const char* kDownloadPageUrl = "https://www.kestrana.com/download/";

}  // namespace installer::vendor
