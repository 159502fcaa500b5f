/*
 * Converts between Unix times and Windows-style file times, and fills file attribute data and
 * drive types from Linux statx and statfs. A FILETIME is one 64-bit tick count split over two
 * DWORDs: Ticks joins the halves and FromTicks splits them. FileTimeFromUnix moves a Unix time
 * onto the 1601 epoch and feeds every statx timestamp. FileTimeToSystemTime turns ticks back into
 * calendar fields through CivilFromDays. FileTimeToSystemTime and GetFileAttributesExW report
 * failure by setting the last error and returning 0.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "platform/machine.h"

namespace ravo::platform {

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns intervals.
constexpr std::uint64_t kEpochDifference = 116444736000000000ull;

std::uint64_t Ticks(const FILETIME& t) {
  // High half in the top 32 bits, e.g. high 1, low 5 gives 4294967301.
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME FromTicks(std::uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME FromStatx(const struct statx_timestamp& t) {
  return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400) + (month <= 2 ? 1 : 0);
}

}  // namespace

FILETIME FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds) {
  // E.g. 1 s and 250 ns gives 10000002 ticks past the epoch difference; nanoseconds below 100 are
  // dropped.
  std::int64_t ticks = seconds * 10000000 + nanoseconds / 100 + static_cast<std::int64_t>(kEpochDifference);
  // A time before 1601 would be negative and is clamped to tick 0.
  return FromTicks(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  // A count with the top bit set is refused.
  if (fileTime == nullptr || systemTime == nullptr || Ticks(*fileTime) >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::uint64_t ticks = Ticks(*fileTime);
  const std::uint64_t totalMs = ticks / 10000;
  const std::uint64_t totalSeconds = totalMs / 1000;
  // Days counted from 1601-01-01, moved to the 1970 epoch for the calendar.
  const auto days = static_cast<std::int64_t>(totalSeconds / 86400) - 134774;
  const auto secondOfDay = static_cast<unsigned>(totalSeconds % 86400);
  int year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  if (year > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  systemTime->wYear = static_cast<std::uint16_t>(year);
  systemTime->wMonth = static_cast<std::uint16_t>(month);
  // The +11 keeps pre-1970 days non-negative: day 0 gives 4 (Thursday), day -1 gives 10 % 7 = 3
  // (Wednesday).
  systemTime->wDayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  systemTime->wDay = static_cast<std::uint16_t>(day);
  systemTime->wHour = static_cast<std::uint16_t>(secondOfDay / 3600);
  systemTime->wMinute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
  systemTime->wSecond = static_cast<std::uint16_t>(secondOfDay % 60);
  systemTime->wMilliseconds = static_cast<std::uint16_t>(totalMs % 1000);
  return 1;
}

BOOL GetFileAttributesExW(const std::filesystem::path& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    // Every error other than EACCES, such as ENOTDIR or ELOOP, is reported as not found.
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Only when owner, group and others all lack write, e.g. mode 0444; the directory bit can
  // combine with it.
  if ((st.stx_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  auto name = path.filename().string();
  // A path ending in a separator has an empty filename and is never hidden.
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  data->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  // Birth time only when statx filled it in the returned mask.
  data->ftCreationTime = FromStatx((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
  data->ftLastAccessTime = FromStatx(st.stx_atime);
  data->ftLastWriteTime = FromStatx(st.stx_mtime);
  data->nFileSizeHigh = static_cast<DWORD>(st.stx_size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(st.stx_size & 0xFFFFFFFFu);
  return 1;
}

UINT GetDriveTypeW(const std::filesystem::path& path) {
  auto facts = MachineFacts();
  // A machine fact overrides the file system only when it is an unsigned number; otherwise it is
  // ignored.
  if (facts.contains("drive_type") && facts["drive_type"].is_number_unsigned()) return facts["drive_type"].get<UINT>();
  struct statfs fs {};
  // An empty path or a failing statfs, such as a missing path, gives NO_ROOT_DIR.
  if (path.empty() || ::statfs(path.c_str(), &fs) != 0) return DRIVE_NO_ROOT_DIR;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return DRIVE_RAMDISK;
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
      return DRIVE_REMOTE;
    case ISOFS_SUPER_MAGIC:
    case 0x15013346ul:  // UDF
      return DRIVE_CDROM;
    default:
      // Any file system type not listed counts as fixed.
      return DRIVE_FIXED;
  }
}

}  // namespace ravo::platform
