// libFuzzer target: any journal text, read by the recovery of a scratch install scene, must be
// recovered or refused without touching anything the journal did not record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/journal_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string outcome = installer::test::JournalRecoveryOutcome(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (outcome.starts_with("UNEXPECTED")) {
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::abort();
  }
  return 0;
}
