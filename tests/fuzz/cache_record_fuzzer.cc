// libFuzzer target: any text gives a cache record or nothing, and a record read is written
// back as text that reads as the same record; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<installer::CacheRecord> record = installer::ParseCacheRecord(text);
  if (!record) return 0;
  const std::optional<std::string> written = installer::CacheRecordText(*record);
  if (!written || installer::ParseCacheRecord(*written) != record) std::abort();
  return 0;
}
