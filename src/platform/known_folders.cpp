/*
 * Resolves the per-user known folders from the XDG variables or the home folder, and derives the
 * temporary folder from LocalAppData. GetTempPathW builds on SHGetKnownFolderPath, then creates
 * the Temp folder, checks it and narrows it.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/notes.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// Empty for an unset, empty or relative value, so callers treat all three the same way.
fs::path AbsoluteEnv(const char* name) {
  auto value = GetEnvironmentVariable(name);
  if (!value || value->empty()) return {};
  fs::path p(*value);
  return p.is_absolute() ? p : fs::path();
}

// $HOME wins; the password entry is used only when it gives an absolute path.
fs::path HomeFolder() {
  if (auto home = AbsoluteEnv("HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

}  // namespace

bool SHGetKnownFolderPath(KnownFolder id, fs::path& out) {
  const bool roaming = id == KnownFolder::RoamingAppData;
  fs::path folder = AbsoluteEnv(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME");
  if (folder.empty()) {
    fs::path home = HomeFolder();
    if (home.empty()) return false;
    folder = roaming ? home / ".config" : home / ".local" / "share";
  }
  out = folder.lexically_normal();
  // Drops a trailing separator left by normalising, so "/home/u/.config/" becomes
  // "/home/u/.config", while a bare "/" is kept.
  if (out.has_filename() == false && out != out.root_path()) out = out.parent_path();
  return true;
}

DWORD GetTempPathW(fs::path& out) {
  fs::path local;
  if (!SHGetKnownFolderPath(KnownFolder::LocalAppData, local)) return 0;
  fs::path temp = local / "Temp";
  std::error_code ec;
  fs::create_directories(temp, ec);
  struct stat st {};
  // When lstat fails, st stays zeroed, so the message names OddEntryAt's finding, or "missing"
  // when that is empty.
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    // Its packages reach elevated installers: anything but a folder of this
    // user there is refused, and the log says what it was.
    const std::string what = S_ISDIR(st.st_mode) ? "another user's folder" : OddEntryAt(temp);
    NotePlatformProblem("The temporary folder \"" + temp.string() + "\" is refused: it is " +
                        (what.empty() ? std::string("missing") : what));
    return 0;
  }
  // An existing folder of this user that is wider than 0700 is narrowed here, not refused.
  if ((st.st_mode & 0777) != 0700) ::chmod(temp.c_str(), 0700);
  // Appending an empty part adds the trailing separator, so "/home/u/.local/share/Temp/" gives a
  // return value of 26.
  out = temp / "";
  return static_cast<DWORD>(out.native().size());
}

}  // namespace ravo::platform
