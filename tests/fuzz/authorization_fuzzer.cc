// libFuzzer target: any byte string must give a signed URL bound to the artifact or a known
// "authorize-invalid" refusal; anything else aborts with the offending outcome.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/authorization_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string outcome = installer::test::AuthorizationOutcome(body);
  if (outcome.rfind("UNEXPECTED", 0) == 0) {
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::abort();
  }
  return 0;
}
