#pragma once

// What the signature readers make of a byte string. The first byte picks the reader, the
// rest is its input: 'r' CodeResources, 'd' code directory, 't' signature trailer, 'm'
// executable slices, 'q' requirement, 'x' a signed executable held in memory. The outcome is
// "ok" or "refused"; a reader that accepts text it would not write the same way back, reads
// outside the input, or trusts an executable without an anchor, comes back starting with
// "UNEXPECTED".
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/code_signature.h"
#include "platform/host/executable_slices.h"

namespace installer::test {

inline std::string SignatureOutcome(std::string_view input) {
  if (input.empty()) return "refused";
  const char reader = input.front();
  const std::string_view body = input.substr(1);
  switch (reader) {
    case 'r': {
      const auto records = host::ParseCodeResources(body);
      if (!records) return "refused";
      return host::FormatCodeResources(*records) == body ? "ok" : "UNEXPECTED resources spelling";
    }
    case 'd': {
      const auto directory = host::ParseCodeDirectory(body);
      if (!directory) return "refused";
      return host::FormatCodeDirectory(*directory) == body ? "ok" : "UNEXPECTED directory spelling";
    }
    case 't': {
      const auto blob = host::ParseSignatureTail(body, body.size());
      if (!blob) return "refused";
      const std::string again = host::FormatSignatureBlob(blob->code_directory, blob->cms);
      return body.substr(blob->payload_size) == again ? "ok" : "UNEXPECTED trailer split";
    }
    case 'm': {
      bool outside = false;
      const host::ReadBytes read = [&](std::uint64_t offset, std::size_t size, unsigned char* out) {
        if (offset > body.size() || size > body.size() - offset) {
          outside = true;  // asking is allowed; the reader must take no for an answer
          return false;
        }
        std::memcpy(out, body.data() + offset, size);
        return true;
      };
      const auto slices = host::ReadSliceNames(read, body.size());
      if (slices && slices->empty()) return "UNEXPECTED no slices";
      if (slices && outside) return "UNEXPECTED slices from outside the file";
      return slices ? "ok" : "refused";
    }
    case 'q':
      return host::ParseCodeRequirement(body) ? "ok" : "refused";
    case 'x':
      // No anchor trusts anything: every input must be refused, and none may crash.
      return host::CheckExecutableValidity(
                 body, "anchor apple generic and identifier \"com.kestrana.app\"", "")
                 ? "UNEXPECTED executable trusted without an anchor"
                 : "refused";
    default:
      return "refused";
  }
}

}  // namespace installer::test
