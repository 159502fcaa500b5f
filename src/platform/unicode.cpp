/*
 * Converts text between UTF-16 and UTF-8, one code point at a time. ToUtf8 joins surrogate pairs
 * into code points, and ToUtf16 decodes UTF-8 sequences with limits that depend on the lead byte.
 * Each then hands the code point to a private encoder, AppendUtf8 or AppendUtf16, which appends it
 * to the output. Both stop at the first NUL and put kReplacement in place of bad input instead of
 * failing.
 */
#include "platform/unicode.h"

namespace ravo::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Emits 1 to 4 bytes by range. Its only caller passes code points up to U+10FFFF with no lone
// surrogates, so the four-byte lead stays within F0..F4.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(WString& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Example: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its low ten
    // bits, 0x200, give DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

std::string ToUtf8(WStringView text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == 0) break;  // the input is read as a NUL-terminated string
    // A high surrogate joins the next unit only when that unit is a low surrogate: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone low surrogate, or a high one at the end or before a non-low unit, becomes U+FFFD on
      // its own, and the next unit is read afresh.
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

WString ToUtf16(std::string_view text) {
  WString out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == 0) break;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Valid ranges of the second byte follow the Unicode table of well-formed
    // sequences, which rules out overlong forms, surrogates and values above
    // U+10FFFF; a bad byte ends the maximal subpart that becomes one U+FFFD.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    // j stops on the first byte that fails, without consuming it, so E2 82 41 gives one U+FFFD and
    // then 'A'. E2 82 AC builds 2, then 0x82, then 0x20AC.
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || s[j] == 0) {
        ok = false;
        break;
      }
      unsigned char b = s[j];
      unsigned char min = k == 0 ? lo : 0x80;
      unsigned char max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    AppendUtf16(out, ok ? cp : kReplacement);
    i = j;
  }
  return out;
}

}  // namespace ravo::platform
