/*
 * Builds a comparison key for a path. It converts the UTF-8 strictly to UTF-16, composes it to NFC
 * with ICU, lowers its case in the root locale and converts the result back to UTF-8.
 */
#include "platform/host/path_identity.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace installer::host {
namespace {

// Strict UTF-8 to UTF-16: any ill-formed sequence (overlong, surrogate, truncated) fails.
std::optional<std::u16string> ToUtf16(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // This first call only measures: with no buffer ICU sets U_BUFFER_OVERFLOW_ERROR and the needed
  // length, which is the expected result. U_SENTINEL as the substitute makes an ill-formed
  // sequence an error instead of a replacement.
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       U_SENTINEL, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string text(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), length, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       U_SENTINEL, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> FoldedPathText(std::string_view utf8) {
  // Keeps the byte count within the int32_t lengths that the ICU calls take.
  if (utf8.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  // u_strFromUTF8WithSub would accept a zero byte, so it is refused before conversion.
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::u16string> utf16 = ToUtf16(utf8);
  if (!utf16) return std::nullopt;

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString source(utf16->data(), static_cast<int32_t>(utf16->size()));
  icu::UnicodeString composed = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::nullopt;
  // The root locale: no Turkish or Lithuanian special cases, whatever the user's locale.
  composed.toLower(icu::Locale::getRoot());

  std::string result;
  composed.toUTF8String(result);
  return result;
}

}  // namespace installer::host
