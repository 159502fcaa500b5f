#include "foundation/paths.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "foundation/text_mode_file.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/path_names.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace ravo {

namespace fs = std::filesystem;
using platform::WString;
using platform::WStringView;

namespace {

constexpr std::string_view kOwnStore = "Tarvi Launcher";

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Creates the folder with its parents; a failure shows later when a caller
// writes into it.
void CreateFolderQuietly(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

fs::path KnownFolder(platform::KnownFolder id) {
  fs::path folder;
  return platform::SHGetKnownFolderPath(id, folder) ? folder : fs::path();
}

// Creates `folder`/`name` only if nothing of that name exists; true when this
// call created it (and so may remove it).
bool CreateProbeExclusively(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

fs::path ExecutablePath() {
  fs::path path;
  return platform::GetModuleFileNameW(path) ? path : fs::path();
}

fs::path ExecutableFolder() { return fs::canonical(ExecutablePath().parent_path()); }

fs::path WorkingFolder() {
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec || current.empty()) return ExecutableFolder();
  return current;
}

fs::path LocalAppDataFolder() { return KnownFolder(platform::KnownFolder::LocalAppData); }

fs::path RoamingAppDataFolder() { return KnownFolder(platform::KnownFolder::RoamingAppData); }

fs::path RegisteredInstallPath() {
  constexpr WStringView kKey = u"Software\\KX\\RAVO Launcher";
  constexpr WStringView kValue = u"InstallPath";
  const platform::DWORD flags = platform::RRF_RT_REG_SZ | platform::RRF_SUBKEY_WOW6464KEY;
  platform::DWORD type = 0;
  platform::DWORD size = 0;
  if (platform::RegGetValueW(platform::HKEY_LOCAL_MACHINE, kKey, kValue, flags, &type, nullptr, &size) != 0) return {};
  if (size == 0 || type != platform::REG_SZ) return {};
  std::vector<unsigned char> buffer(size, 0);
  if (platform::RegGetValueW(platform::HKEY_LOCAL_MACHINE, kKey, kValue, flags, &type, buffer.data(), &size) != 0) {
    return {};
  }
  WString text;
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return fs::path(Utf16ToUtf8(text));
}

bool IsRegisteredInstallPath(const fs::path& folder) {
  fs::path registered = RegisteredInstallPath();
  if (registered.empty()) return false;
  return CompareIgnoreCase(Utf8ToUtf16(registered.string()), Utf8ToUtf16(folder.string())) == 0;
}

fs::path InstallRootFolder(bool forceLocal) {
  const std::string platform = PatcherPlatform();
  if (platform.empty()) throw std::runtime_error("DRM not defined");
  if (!forceLocal && platform == kOwnStore) return RegisteredInstallPath();
  fs::path base = LocalAppDataFolder();
  if (base.empty()) return {};
  fs::path root = base / ProductFolderName;
  CreateFolderQuietly(root);
  return root;
}

fs::path UserDataFolder(const fs::path& name) {
  fs::path roaming = RoamingAppDataFolder();
  if (roaming.empty()) return {};
  fs::path folder = roaming / name;
  // No storefront folder for the own store, nor before a storefront is known.
  const std::string platform = PatcherPlatform();
  if (!platform.empty() && platform != kOwnStore) folder /= platform;
  // The log, the launcher arguments and saved error reports live here and can
  // carry login codes: a new folder is private. A failure shows later when a
  // caller writes into it.
  platform::CreatePrivateFolders(folder);
  return folder;
}

fs::path GetAppDataFolder() {
  fs::path roaming = RoamingAppDataFolder();
  if (roaming.empty()) return {};
  const std::string drm = DrmStartOption();
  if (drm.empty()) throw std::runtime_error("DRM not defined");
  fs::path folder = roaming / ProductFolderName;
  if (drm != kOwnStore) folder /= drm;
  platform::CreatePrivateFolders(folder);
  return folder;
}

fs::path WritableTempFolder() {
  fs::path temp;
  fs::path candidate;
  if (platform::GetTempPathW(temp) == 0 || platform::GetLongPathNameW(temp, candidate) == 0) {
    return RoamingAppDataFolder();
  }
  // The folder without its trailing separator, so that callers compare it plainly.
  if (!candidate.has_filename() && candidate.has_relative_path()) candidate = candidate.parent_path();
  std::error_code ec;
  if (!fs::is_directory(candidate, ec) || ec) return RoamingAppDataFolder();

  // A private generator: reseeding the C library's would disturb other users
  // of rand() in the process. The pid and thread id keep two processes that
  // start in the same second from drawing the same names.
  auto seed = static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())) ^
              (static_cast<std::uint32_t>(::getpid()) << 16) ^ static_cast<std::uint32_t>(::syscall(SYS_gettid));
  std::minstd_rand random(seed);
  // A name that is already taken belongs to someone else: it is left alone
  // and another name is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int r1 = static_cast<int>(random() % 32768);
    int r2 = static_cast<int>(random() % 32768);
    char name[16];
    std::snprintf(name, sizeof name, "tmp%05d.%03d", r2 + 10000, r1 % 1000);
    if (ProbeFolderWritable(candidate, name)) return candidate;
    if (errno != EEXIST) break;
  }
  return RoamingAppDataFolder();
}

bool ProbeFolderWritable(const fs::path& folder, const std::string& name) {
  fs::path probe = folder / name;
  if (!CreateProbeExclusively(probe)) return false;
  std::error_code ec;
  fs::remove(probe, ec);
  if (ec) errno = ec.value();
  return !ec;
}

platform::HANDLE ShellRun(const fs::path& folder, const fs::path& file, const fs::path& workingFolder,
                          WStringView parameters, WStringView verb, int showCommand) {
  platform::SHELLEXECUTEINFOW info;
  info.cbSize = 60;
  info.fMask = platform::SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = WString(verb);
  info.lpFile = folder / file;
  info.lpParameters = WString(parameters);
  info.lpDirectory = workingFolder.empty() ? folder : workingFolder;
  info.nShow = showCommand;
  return platform::ShellExecuteExW(&info) ? info.hProcess : nullptr;
}

int CompareIgnoreCase(WStringView a, WStringView b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    char16_t x = LowerAscii(a[i]);
    char16_t y = LowerAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

WString ToLowerCopy(WStringView text) {
  WString out(text);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool PathExists(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec) && !ec) return true;
  return fs::create_directories(path, ec) && !ec;
}

bool PlainPathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string ReadFileToString(const fs::path& path, std::error_code& error) {
  // Never blocks on a FIFO or reads a device or a runaway file.
  platform::ReadFileResult read = platform::ReadRegularFile(path);
  if (read.status != platform::ReadFileStatus::kOk) {
    const bool notAFile = read.status == platform::ReadFileStatus::kMissing ||
                          read.status == platform::ReadFileStatus::kNotRegular;
    error = std::error_code(notAFile ? 2 : 5, std::generic_category());
    return {};
  }
  error.clear();
  return DecodeTextMode(read.bytes);
}

WString FileVersionOf(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? GetFileVersionString(path) : WString();
}

}  // namespace ravo
