#include "patcher/relaunch.h"

#include <exception>
#include <filesystem>
#include <string_view>

#include "foundation/paths.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "patcher/instance_mutex.h"
#include "patcher/launch_args.h"
#include "patcher/patcher_state.h"
#include "patcher/start_task.h"
#include "patcher/unit_log.h"
#include "platform/file_io.h"
#include "platform/message_box.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "updater/local_packages.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The copy takes the launcher's instance mutex at its own start: while this
// process still held it, the copy would take its parent for a running
// launcher and try to hand over to it.
class LauncherMutexHandOff {
 public:
  void Release() {
    if (LauncherInstanceMutexHandle == nullptr) return;
    CloseHandle(LauncherInstanceMutexHandle);
    LauncherInstanceMutexHandle = nullptr;
    released_ = true;
  }
  // After a failed start this process goes on and holds the mutex again,
  // unless someone else has taken it meanwhile.
  void TakeBack() {
    if (!released_) return;
    released_ = false;
    HANDLE handle = CreateOwnedMutex(LauncherInstanceMutexName());
    if (handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(handle);
      return;
    }
    LauncherInstanceMutexHandle = handle;
  }

 private:
  bool released_ = false;
};

std::string PathText(const fs::path& path) { return path.string(); }

// The copy for the running version: "zov-" + the version before its last
// '-', when that is a version that may name a folder; empty otherwise.
fs::path CopyFolderFor(const WString& currentVersion) {
  std::string text = Utf16ToUtf8(currentVersion);
  if (auto dash = text.rfind('-'); dash != std::string::npos) text.resize(dash);
  if (!IsStrictVersionText(text)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Not a version for a folder: \"{}\"", text);
    return {};
  }
  const fs::path root = InstallRootFolder(true);
  return root.empty() ? fs::path() : root / (std::string(kPatcherFolderPrefix) + text);
}

// The newest signed copy's folder when it is at least as new as this program.
fs::path NewerCopyFolder(const PatcherCopy& newest, const WString& currentVersion) {
  if (newest.Version.empty() || newest.Folder.empty()) return {};
  try {
    const auto newestVersion = static_cast<std::int64_t>(VersionedFolderVersion(newest.Version));
    const auto current = static_cast<std::int64_t>(VersionedFolderVersion(currentVersion));
    return newestVersion >= current ? fs::path(newest.Folder) : fs::path();
  } catch (const std::exception&) {
    return {};  // a version text that is none: that copy is not chosen
  }
}

// The copy of the running version is this program's own file: when it is
// not (a copy cut short by a crash, or another file put in its place), it is
// made again from this program, beside it and renamed into place, so that a
// process still running the old file keeps it.
bool RemakeCopy(const fs::path& source, const fs::path& copy) {
  RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Replacing {} with {}", PathText(copy), PathText(source));
  if (ReplaceFileWithCopy(source, copy)) return true;
  RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not replace {}", PathText(copy));
  return false;
}

bool SameSize(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto first = fs::file_size(a, ec);
  if (ec) return false;
  const auto second = fs::file_size(b, ec);
  return !ec && first == second;
}

}  // namespace

std::uint64_t VersionedFolderVersion(const WString& text) { return ParseVersion(Utf16ToUtf8(text)); }

void ReportUpdaterError(const std::string& message, bool isError, const EventTags& tags) {
  ReportEvent(isError ? kEventError : kEventWarning, message, "updater", tags);
}

int RestartFromVersionedFolder(const std::string& storefront, const WString& prefix, bool elevated, bool throughTask,
                               const RelaunchSeams& seams) {
  StartTaskRegistrar registrar;
  registrar.beforeRegistration = seams.beforeRegistration;
  registrar.afterRegistration = seams.afterRegistration;
  fs::path exeFolder;
  try {
    exeFolder = ExecutableFolder();
  } catch (const std::exception&) {
    exeFolder = ExecutablePath().parent_path();
  }
  const WString currentVersion = GetFileVersionString(ExecutablePath());

  PatcherCopy newest;
  fs::path copyFolder;
  bool ownCopy = false;  // copyFolder holds the copy of this very program
  bool copyFailed = false;  // the copy of this program could not be written
  std::error_code createError;
  try {
    newest = NewestPatcherCopy();
    copyFolder = NewerCopyFolder(newest, currentVersion);
    if (!copyFolder.empty()) {
      // The newer copy is whole already; what a kill left beside it still goes.
      RemoveAbandonedTemporaries(copyFolder / PatcherExeName);
    } else {
      const fs::path folder = CopyFolderFor(currentVersion);
      if (!folder.empty()) {
        RAVO_LOG_AS(kTidewellUnit, kLogInfo, "Setting up folder {}", PathText(folder));
        fs::create_directories(folder, createError);
        std::error_code same;
        const bool inPlace = fs::equivalent(folder, exeFolder, same);
        // A copy that a full disk or a file size limit cut short is gone
        // again: this program starts again from where it is.
        copyFailed = !CopyFileIfMissing(PatcherExeName, exeFolder, folder, true) && !inPlace;
        copyFolder = folder;
        ownCopy = !inPlace;
      }
    }
  } catch (const std::exception& e) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "Could not set up the versioned folder: {}", e.what());
    copyFolder.clear();
  }
  std::error_code ec;
  if (!copyFailed && !copyFolder.empty() && !fs::equivalent(copyFolder, exeFolder, ec)) {
    CopyFileIfMissing("steam_api.dll", exeFolder, copyFolder, storefront == "Steam");
  }

  if (createError || copyFailed || copyFolder.empty()) {
    ReportUpdaterError("Could not copy patcher to versioned folder", false,
                       {{"exe_path", PathText(ExecutablePath())},
                        {"current_ver", Utf16ToUtf8(currentVersion)},
                        {"newest_dir", PathText(copyFolder)},
                        {"installer_ver", Utf16ToUtf8(newest.Version)},
                        {"error_code", std::to_string(createError.value())}});
    copyFolder = exeFolder;  // started again from where it is, without a marker
    ownCopy = false;
  } else {
    // The folder the copy came from, for the local package of its storefront;
    // a marker that cannot be written is skipped. Every relaunch writes it
    // again, so the relaunch does not wait for the disk.
    WriteFileAtomically(copyFolder / StorefrontMarkerName(storefront), PathText(exeFolder), 0600, nullptr,
                        FileSync::kReplaceOnly);
  }

  const fs::path target = copyFolder / PatcherExeName;
  WString commandLine = prefix;
  if (!prefix.empty()) commandLine += u' ';
  commandLine += ReadLaunchArgs(false);

  const fs::path source = exeFolder / PatcherExeName;
  const bool remade = ownCopy && !SameSize(target, source) && RemakeCopy(source, target);
  bool accepted = InspectSignature(target);
  if (!accepted && ownCopy && !remade) accepted = RemakeCopy(source, target) && InspectSignature(target);
  if (!accepted) {
    const Translator& texts = Translator::Instance();
    MessageBoxW(nullptr, texts.Translate("invalid-program-file-restart-the-game"), texts.Translate("error"),
                MB_ICONERROR);
    ReportUpdaterError("Invalid program", true, {{"path", PathText(target)}, {"cmd_line", Utf16ToUtf8(commandLine)}});
    return kRelaunchInvalidProgram;
  }

  LauncherMutexHandOff mutex;
  mutex.Release();
  bool started = false;
  if (throughTask) {
    const WString taskName = u"Tarvi Launcher " + Utf8ToUtf16(storefront);
    started = RegisterStartTaskAsync(registrar, taskName, target.u16string(), commandLine, exeFolder.u16string(),
                                     elevated) &&
              registrar.WaitForTaskStart(seams.taskWait);
  } else {
    UniqueHandle process(ShellRun(copyFolder, PatcherExeName, exeFolder, commandLine, u"open", SW_SHOW));
    started = process != nullptr;
  }
  if (started) return kRelaunchStarted;

  mutex.TakeBack();
  ReportUpdaterError("Patcher could not be restarted; continuing current process execution", false,
                     {{"path", PathText(target)},
                      {"cmd_line", Utf16ToUtf8(commandLine)},
                      {"current_path", PathText(exeFolder)}});
  return kRelaunchFailed;
}

}  // namespace ravo
