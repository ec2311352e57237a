// libFuzzer target over the signature readers: CodeResources, code directory, signature
// trailer, Mach-O and ELF headers, requirement text. Any input must be read or refused;
// anything else aborts with the offending outcome.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/signature_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string outcome =
      installer::test::SignatureOutcome({reinterpret_cast<const char*>(data), size});
  if (outcome.rfind("UNEXPECTED", 0) == 0) {
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::abort();
  }
  return 0;
}
