#include "preflight/cache_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/durable_file.h"
#include "common/unique_fd.h"
#include "platform/host/user_directories.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLocationFileLimit = 4096;

// Reads at most `limit` + 1 bytes, so an oversized file is recognised.
bool ReadLimited(const fs::path& path, std::size_t limit, std::string* text) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return false;
  std::vector<char> buffer(limit + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > limit) return false;
  text->assign(buffer.data(), filled);
  return true;
}

std::filesystem::path ReadStoredDirectory(const fs::path& location_file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::status(location_file, error))) return {};
  const std::uintmax_t size = fs::file_size(location_file, error);
  if (error || size > kLocationFileLimit) return {};
  std::string text;
  if (!ReadLimited(location_file, kLocationFileLimit, &text)) return {};
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty() || text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    return {};
  }
  const fs::path directory(text);
  if (!directory.has_root_directory()) return {};
  if (!fs::exists(directory.root_path(), error)) return {};
  return directory;
}

}  // namespace

fs::path DefaultCacheDirectory() {
  const std::string app_name =
      wxTheApp != nullptr ? std::string(wxTheApp->GetAppName().utf8_str()) : std::string();
  return ResolveCacheDirectory(fs::path(host::UserDataDirectory(app_name)) / "installer-cache");
}

fs::path ResolveCacheDirectory(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error || !resolved.has_root_directory()) return path;
  return resolved;
}

fs::path StoredCacheDirectory(const fs::path& location_file, const fs::path& fallback) {
  try {
    fs::path directory = ReadStoredDirectory(location_file);
    return directory.empty() ? fallback : directory;
  } catch (...) {
    return fallback;
  }
}

void StoreCacheDirectory(const fs::path& location_file, const fs::path& directory) {
  try {
    const fs::path folder = location_file.parent_path();
    std::error_code error;
    if (!folder.empty()) {
      fs::create_directories(folder, error);
      if (error) return;
    }
    // A failed or interrupted write leaves the previous choice in place; what an earlier
    // interrupted write left beside the file goes first.
    const std::string name = location_file.filename().string();
    RemoveDurableTemporaries(folder, [&](std::string_view entry) { return entry == name; });
    DurableReplace(location_file, directory.native());
  } catch (...) {
  }
}

}  // namespace installer
