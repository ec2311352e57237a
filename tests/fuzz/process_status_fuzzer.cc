// libFuzzer target: any text yields the users of a line that starts with "Uid:", or nothing;
// anything else aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/running_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto users = installer::host::ParseProcessStatusUsers(text);
  if (users && !text.starts_with("Uid:") && text.find("\nUid:") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
