/*
 * Gathers facts about the machine through the platform layer and turns them into JSON texts and
 * start-up decisions. SystemInfo calls the three Collect functions and keeps the compact dump of
 * each one that is not null, keyed "os", "cpu" and "ram". IsSteamDeck reads that map back and
 * parses its "cpu" text. The Windows version comes from the NT version numbers, then
 * GetVersionExW, then the registry for majors up to 9, and IsBelowMinimumWindows compares the
 * result with the minimum. The other helpers describe this program's own file and the IPv4 route
 * table.
 */
#include "foundation/system_info.h"

#include <cpuinfo.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "foundation/logger.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/ip_helper.h"
#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/os_version.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/ui_language.h"

namespace ravo {

namespace p = platform;

namespace {

constexpr std::string_view kVcRuntimeKey = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\X64";
constexpr std::u16string_view kCurrentVersionKey = u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion";

// A query result of 0 means failure, so the locale becomes "" and never a partial buffer.
std::string LocaleNameText(int (*query)(char16_t*, int)) {
  char16_t buffer[p::LOCALE_NAME_MAX_LENGTH] = {};
  if (query(buffer, p::LOCALE_NAME_MAX_LENGTH) == 0) return {};
  return Utf16ToUtf8(p::WStringView(buffer));
}

// A REG_SZ of the CurrentVersion key, read as Windows code reads it: first the
// size, then the text. Empty when missing.
std::string ReadCurrentVersionText(std::u16string_view name) {
  p::DWORD bytes = 0;
  if (p::RegGetValueW(p::HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, p::RRF_RT_REG_SZ | p::RRF_SUBKEY_WOW6464KEY,
                      nullptr, nullptr, &bytes) != 0 ||
      bytes == 0) {
    return {};
  }
  // The first call only sizes the value. The extra zeroed unit keeps a NUL after the text even
  // when the byte count is odd or lacks its terminator.
  std::vector<char16_t> buffer(bytes / sizeof(char16_t) + 1, u'\0');
  if (p::RegGetValueW(p::HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, p::RRF_RT_REG_SZ | p::RRF_SUBKEY_WOW6464KEY,
                      nullptr, buffer.data(), &bytes) != 0) {
    return {};
  }
  return Utf16ToUtf8(p::WStringView(buffer.data()));
}

}  // namespace

// Example: 16 GiB plus 1 byte is 16.0000000009 GiB; times 100 and raised by ceil, that is 1601, so
// the result is 16.01.
double GibRoundedUp(std::uint64_t bytes) {
  double gib = static_cast<double>(bytes) / 1073741824.0;
  return std::ceil(gib * 100.0) / 100.0;
}

std::string CpuVendorName(int vendor) {
  switch (vendor) {
    case 1: return "Intel";
    case 2: return "AMD";
    case 3: return "ARM";
    case 4: return "Qualcomm";
    case 5: return "Apple";
    case 6: return "Samsung";
    case 7: return "Nvidia";
    case 8: return "MIPS";
    case 9: return "IBM";
    case 11: return "VIA";
    default: return "unknown";
  }
}

// Each DWORD value is read on its own, so one missing name gives -1 there without touching the
// others.
nlohmann::json VcRuntimeInfo() {
  nlohmann::json info = nlohmann::json::object();
  for (const char* name : {"bld", "installed", "major", "minor", "rbld"}) {
    p::DWORD value = 0;
    p::DWORD size = sizeof value;
    if (p::RegGetValueA(p::HKEY_LOCAL_MACHINE, kVcRuntimeKey, name, p::RRF_RT_REG_DWORD, nullptr, &value, &size) == 0) {
      info[name] = value;
    } else {
      info[name] = -1;
    }
  }
  p::DWORD size = 0;
  // A single status carries both calls, so a failing size query or a failing read leads to the
  // "Error <status>" text.
  p::LONG status = p::RegGetValueA(p::HKEY_LOCAL_MACHINE, kVcRuntimeKey, "version", p::RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status == 0) {
    std::string text(size, '\0');
    status = p::RegGetValueA(p::HKEY_LOCAL_MACHINE, kVcRuntimeKey, "version", p::RRF_RT_REG_SZ, nullptr, text.data(), &size);
    if (status == 0) {
      text.resize(std::strlen(text.c_str()));  // without its terminating NUL
      info["version"] = text;
    }
  }
  if (status != 0) info["version"] = fmt::format("Error {}", status);
  return info;
}

nlohmann::json CollectOsInfo() {
  p::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // A zero status means success. When it fails, GetVersionExW is tried next, and if that fails too
  // all fields stay zero, giving "Windows 0.0".
  if (p::RtlGetVersion(&version) != 0) {
    version = p::OSVERSIONINFOEXW{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!p::GetVersionExW(&version)) {
      version = p::OSVERSIONINFOEXW{};
    }
  }
  nlohmann::json os = nlohmann::json::object();
  os["os"] = fmt::format("Windows {}.{}", version.dwMajorVersion, version.dwMinorVersion);
  os["os.name"] = IsRunningUnderWine() ? "Windows (Wine)" : "Windows";
  os["os.platform"] = IsServerWindows() ? "Server" : "Desktop";
  os["os.version"] = fmt::format("{}.{}.{}", version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber);
  os["os.locale"] = LocaleNameText(&p::GetSystemDefaultLocaleName);
  os["os.user_locale"] = LocaleNameText(&p::GetUserDefaultLocaleName);
  os["os.code_page"] = p::GetACP();
  os["os.vcruntime"] = VcRuntimeInfo();
  return os;
}

nlohmann::json CollectCpuInfo() {
  // The stand-in machine can say that the processor cannot be read.
  if (p::MachineFact<bool>("/failures/cpuinfo_initialize", false) || !cpuinfo_initialize()) return nullptr;
  const cpuinfo_package* package = cpuinfo_get_package(0);
  const cpuinfo_cluster* cluster = cpuinfo_get_cluster(0);
  if (package == nullptr) return nullptr;
  nlohmann::json cpu = nlohmann::json::object();
  cpu["cpu.name"] = p::MachineFact<std::string>("/cpu/name", package->name);
  // Physical cores, then logical processors, for example "4/8".
  cpu["cpu.cores"] = fmt::format("{}/{}", package->core_count, package->processor_count);
  // Without a cluster the vendor is 0, which gives "unknown".
  cpu["cpu.vendor"] = CpuVendorName(cluster ? static_cast<int>(cluster->vendor) : 0);
  return cpu;
}

nlohmann::json CollectMemoryInfo() {
  p::MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!p::GlobalMemoryStatusEx(&status)) return nullptr;
  nlohmann::json ram = nlohmann::json::object();
  ram["ram.usage_percentage"] = status.dwMemoryLoad;
  ram["ram.total"] = GibRoundedUp(status.ullTotalPhys);
  ram["ram.free"] = GibRoundedUp(status.ullAvailPhys);
  ram["paging_file.total"] = GibRoundedUp(status.ullTotalPageFile);
  ram["paging_file.free"] = GibRoundedUp(status.ullAvailPageFile);
  return ram;
}

SystemInfoMap SystemInfo() {
  SystemInfoMap info;
  // Null objects are skipped, so only "os" always appears. Every kept value is the compact text of
  // dump().
  auto add = [&info](const std::string& name, const nlohmann::json& object) {
    if (object.is_null()) return;
    std::string text = object.dump();
    if (!text.empty() && !name.empty()) info[name] = std::move(text);
  };
  add("os", CollectOsInfo());
  add("cpu", CollectCpuInfo());
  add("ram", CollectMemoryInfo());
  return info;
}

bool LegacyWindowsVersion(p::DWORD& major, p::DWORD& minor, p::DWORD& build) {
  double current = 0;
  try {
    // A missing value is the empty text, and stod then throws, so current becomes 0 and matches no
    // version.
    current = std::stod(ReadCurrentVersionText(u"CurrentVersion"));
  } catch (const std::exception&) {
    current = 0;
  }
  // The exact comparison works because stod of "6.1" yields the same double as the literal 6.1.
  if (current == 6.1) {
    major = 7;
    minor = 0;
  } else if (current == 6.2) {
    major = 8;
    minor = 0;
  } else if (current == 6.3) {
    major = 8;
    minor = 1;
  }
  // Success is judged by major after the mapping. A major that came in nonzero counts as found
  // even when CurrentVersion matched none.
  if (major == 0) return false;
  try {
    build = static_cast<p::DWORD>(std::stoul(ReadCurrentVersionText(u"CurrentBuild")));
  } catch (const std::exception&) {
    build = 0;
  }
  return true;
}

bool GetWindowsVersionString(p::DWORD& major, p::DWORD& minor, p::DWORD& build) {
  major = minor = build = 0;
  bool fromNt = false;
  if (p::RtlGetNtVersionNumbers(&major, &minor, &build)) {
    build &= 0x0FFFFFFFu;  // the top bits mark the kind of build, not its number
    // The NT numbers count only with a nonzero major and build; otherwise GetVersionExW gives all
    // three numbers.
    fromNt = major != 0 && build != 0;
  }
  if (!fromNt) {
    p::OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (p::GetVersionExW(&info)) {
      major = info.dwMajorVersion;
      minor = info.dwMinorVersion;
      build = info.dwBuildNumber;
    } else {
      major = minor = build = 0;
    }
  }
  // A major above 9 is taken as it is. A lower one goes to the registry, which can rewrite 6.1 as
  // 7.0 and fill the build.
  bool known = major > 9 || LegacyWindowsVersion(major, minor, build);
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Windows {}.{}.{}", major, minor, build);
  return known;
}

bool IsBelowMinimumWindows() {
  p::DWORD major = 0, minor = 0, build = 0;
  if (!GetWindowsVersionString(major, minor, build)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not get version info");
    return false;
  }
  // Example: 10.0.17133 is below the minimum, while 10.0.17134 and any major above 10 are not.
  return major < 10 || (major == 10 && minor == 0 && build < 17134);
}

std::string DriveTypeNameOf(p::UINT driveType) {
  switch (driveType) {
    case 0: return "DRIVE_UNKNOWN";
    case 1: return "DRIVE_NO_ROOT_DIR";
    case 2: return "DRIVE_REMOVABLE";
    case 3: return "DRIVE_FIXED";
    case 4: return "DRIVE_REMOTE";
    case 5: return "DRIVE_CDROM";
    case 6: return "DRIVE_RAMDISK";
    default: return "Unknown (" + std::to_string(driveType) + ")";
  }
}

std::string DriveTypeName(const std::filesystem::path* path) {
  if (path == nullptr) return "Invalid path";
  std::filesystem::path root = path->root_name();
  // A path with no drive part is passed whole to GetDriveTypeW.
  return DriveTypeNameOf(p::GetDriveTypeW(root.empty() ? *path : root));
}

std::string FileTimeText(const p::FILETIME& fileTime) {
  p::SYSTEMTIME t{};
  if (!p::FileTimeToSystemTime(&fileTime, &t)) return {};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                     t.wSecond, t.wMilliseconds);
}

std::error_code ExecutableFileInfo(ExecutableFileRecord& record) {
  std::filesystem::path path;
  if (p::GetModuleFileNameW(path) == 0) {
    p::DWORD error = p::GetLastError();
    // A failure that leaves the last error at 0 still gives an error code, ERROR_FILE_NOT_FOUND,
    // and never a success.
    return std::error_code(static_cast<int>(error == 0 ? p::ERROR_FILE_NOT_FOUND : error), std::system_category());
  }
  p::WIN32_FILE_ATTRIBUTE_DATA data{};
  // When the attributes cannot be read, the times and attributes keep their earlier values, yet
  // the drive type below is still filled.
  if (p::GetFileAttributesExW(path, &data)) {
    record.creationTime = FileTimeText(data.ftCreationTime);
    record.lastAccessTime = FileTimeText(data.ftLastAccessTime);
    record.lastWriteTime = FileTimeText(data.ftLastWriteTime);
    record.attributes = data.dwFileAttributes;
  }
  record.driveType = DriveTypeName(&path);
  return {};
}

std::string CpuTextOf(const SystemInfoMap& info) {
  auto it = info.find("cpu");
  return it == info.end() ? std::string() : it->second;
}

std::string CpuNameOf(const nlohmann::json& cpu) {
  if (!cpu.is_object() || !cpu.contains("cpu.name")) return {};
  return cpu.at("cpu.name").get<std::string>();
}

bool IsSteamDeck() {
  // Checking the environment first means the machine is only surveyed when the variable exists.
  if (!p::GetEnvironmentVariable("SteamDeck")) return false;
  try {
    std::string text = CpuTextOf(SystemInfo());
    if (text.empty()) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "No CPU data available");
      return false;
    }
    // parse and CpuNameOf throw JSON errors on a bad text or a name that is not text; the first
    // catch turns those into false.
    auto cpu = nlohmann::json::parse(text);
    if (CpuNameOf(cpu).find("AMD Custom") != std::string::npos) {
      std::string cores;
      if (cpu.contains("cpu.cores") && cpu["cpu.cores"].is_string()) cores = cpu["cpu.cores"].get<std::string>();
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Running on Steam Deck. {}", cores);
      return true;
    }
    return false;
  } catch (const nlohmann::json::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Data parsing failure");
  } catch (const std::exception&) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "System data processing failure");
  }
  return false;
}

bool IsServerWindows() {
  p::OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.wProductType = p::VER_NT_WORKSTATION;
  std::uint64_t mask = p::VerSetConditionMask(0, p::VER_PRODUCT_TYPE, p::VER_EQUAL);
  // The check is true only for a workstation, so every other product type counts as a server.
  return !p::VerifyVersionInfoW(&info, p::VER_PRODUCT_TYPE, mask);
}

bool IsRunningUnderWine() { return p::GetModuleHandleW(u"winex11.drv") != nullptr; }

bool HasDefaultRoute() {
  try {
    p::ULONG size = 0;
    // The first call only sizes the table and must report ERROR_INSUFFICIENT_BUFFER; the second
    // call fills it.
    if (p::GetIpForwardTable(nullptr, &size, 0) != p::ERROR_INSUFFICIENT_BUFFER || size < 60) return false;
    std::vector<unsigned char> table(size);
    if (p::GetIpForwardTable(table.data(), &size, 0) != 0) return false;
    p::DWORD count = 0;
    // The table is a DWORD row count followed by the rows. It is copied out with memcpy to avoid
    // reading the byte buffer in place.
    std::memcpy(&count, table.data(), sizeof count);
    for (p::DWORD i = 0; i < count; ++i) {
      // Row i starts at 4 + i * sizeof(row) bytes. A row past the returned size ends the scan
      // instead of reading beyond the buffer.
      const std::size_t offset = sizeof count + i * sizeof(p::MIB_IPFORWARDROW);
      if (offset + sizeof(p::MIB_IPFORWARDROW) > table.size()) break;
      p::MIB_IPFORWARDROW row;
      std::memcpy(&row, table.data() + offset, sizeof row);
      if (row.dwForwardDest == 0) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace ravo
