// libFuzzer target: any byte string must give a manifest or a known "manifest-invalid"
// refusal, in both modes; anything else aborts with the offending outcome.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/vendor.h"
#include "fuzz/manifest_outcome.h"

namespace {

void Check(std::string_view body, bool test_mode, const char* product) {
  const std::string outcome = installer::test::ManifestOutcome(body, test_mode, product);
  if (outcome.rfind("UNEXPECTED", 0) == 0) {
    std::fprintf(stderr, "test_mode=%d: %s\n", test_mode ? 1 : 0, outcome.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Check(body, false, installer::vendor::kProduct);
  Check(body, true, installer::vendor::kTestProduct);
  return 0;
}
