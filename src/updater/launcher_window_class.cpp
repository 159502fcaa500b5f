// The launcher window's class name, written as a stream inserter would.
#include <algorithm>
#include <string>
#include <string_view>
#include <typeinfo>

#include "updater/launcher_notifications.h"

namespace ravo {

namespace {

// The standard library has no character classification for char16_t, so a
// char16_t stream cannot widen its default fill: a stream whose fill was
// never set pads with a blank, as every other stream does by default.
char16_t FillOf(std::basic_ostream<char16_t>& out) {
  try {
    return out.fill();
  } catch (const std::bad_cast&) {
    return u' ';
  }
}

}  // namespace

std::basic_ostream<char16_t>& WriteLauncherWindowClassPrefix(std::basic_ostream<char16_t>& out) {
  const std::basic_ostream<char16_t>::sentry ready(out);
  if (!ready) return out;
  const std::u16string_view prefix = kLauncherWindowClassPrefix;
  const std::streamsize width = std::max<std::streamsize>(out.width(), 0);
  const auto pad = static_cast<std::size_t>(std::max<std::streamsize>(width - static_cast<std::streamsize>(prefix.size()), 0));
  std::u16string text(pad, pad > 0 ? FillOf(out) : u' ');
  if ((out.flags() & std::ios_base::adjustfield) == std::ios_base::left) {
    text.insert(0, prefix);
  } else {
    text.append(prefix);
  }
  out.width(0);
  if (out.rdbuf()->sputn(text.data(), static_cast<std::streamsize>(text.size())) !=
      static_cast<std::streamsize>(text.size())) {
    out.setstate(std::ios_base::badbit);
  }
  return out;
}

}  // namespace ravo
