// libFuzzer target: any mount table text is parsed within its limits into entries that each
// came from one line; anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = installer::host::ParseMountTable(text);
  if (!table) return 0;
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  if (table->size() > lines) std::abort();
  for (const auto& entry : *table) {
    if (entry.mount_point.size() > installer::host::kMountLineLimit) std::abort();
    (void)installer::host::FindMount(*table, entry.mount_point);
  }
  return 0;
}
