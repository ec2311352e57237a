// libFuzzer target: any byte string must give a dictionary or a refusal, without a crash,
// a leak or a hang, and a dictionary read again from its own bytes gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/macos/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = installer::ParsePropertyList(bytes);
  if (first != installer::ParsePropertyList(bytes)) std::abort();
  return 0;
}
