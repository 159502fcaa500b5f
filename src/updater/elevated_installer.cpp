// The elevated installer. Its main-log lines carry the update engine's unit
// name ("updater"), which the log's readers know.
#include "updater/elevated_installer.h"

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_state.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/command_line.h"
#include "platform/handle.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

// The error_code overload is used, so a path that cannot be inspected counts as no file instead of
// throwing.
bool IsExistingFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The user refused the consent prompt: asks, on the desktop, whether to try
// again. True for any answer but No.
bool UserWantsToRetry() {
  const Translator& texts = Translator::Instance();
  const WString text = texts.Translate("you-must-accept-the-file-copy-operation") + u"\n\n" +
                       texts.Translate("do-you-want-to-try-again");
  // No owner window: the box belongs to the desktop.
  return MessageBoxW(nullptr, text, texts.Translate("user-approval-is-required"), MB_YESNO) != IDNO;
}

}  // namespace

// Gives the name logged as "Install status". For example, 999 gives "GeneralFailure", while 6 or
// any other unlisted code gives "Unknown status code".
std::string InstallStatusName(DWORD code) {
  switch (code) {
    case kInstallOk: return "Ok";
    case kInstallInvalidArgs: return "InvalidArgs";
    case kInstallInvalidDirectory: return "InvalidDirectory";
    case kInstallCouldNotStopService: return "CouldNotStopService";
    case kInstallCouldNotLaunchProgram: return "CouldNotLaunchProgram";
    case kInstallCheckFailure: return "CheckFailure";
    case kInstallGeneralFailure: return "GeneralFailure";
    default: return "Unknown status code";
  }
}

// Every argument gets a trailing blank, so the finished string ends in one blank. The installer
// receives the arguments in the order of the calls.
void AppendArgument(WString& commandLine, WStringView argument) {
  commandLine += QuoteArgument(argument);
  commandLine += u' ';
}

bool RunInstallerHelper(const fs::path& zipPath, const fs::path& targetFolder, const std::string& mode,
                        DWORD waitMilliseconds) {
  // The extension comparison is exact, so only a path ending in ".zip" passes. A missing file is
  // refused before anything is started.
  if (!IsExistingFile(zipPath) || zipPath.extension() != ".zip") return false;
  std::error_code ec;
  // The installer is handed the target with links resolved. A folder that does not exist makes
  // canonical fail, and the run ends with a log line before any prompt.
  const fs::path canonicalTarget = fs::canonical(targetFolder, ec);
  if (ec) {
    RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not resolve install folder {} - err: {}", targetFolder.string(), ec.value());
    return false;
  }
  // Built once as zip, canonical target, mode, and reused unchanged on every retry of the loop.
  WString parameters;
  AppendArgument(parameters, zipPath.u16string());
  AppendArgument(parameters, canonicalTarget.u16string());
  AppendArgument(parameters, Utf8ToUtf16(mode));

  const fs::path installer = targetFolder / InstallerExeName;
  // Only a cancelled consent prompt followed by the user's wish to retry goes round again. Every
  // other path returns from inside.
  for (;;) {
    // Checked before every start: the program runs with administrator rights.
    if (!InspectSignature(installer)) return false;
    // UniqueHandle closes the process handle on every return.
    UniqueHandle process(ShellRun(targetFolder, InstallerExeName, targetFolder, parameters, u"runas", SW_HIDE));
    if (!process) {
      const DWORD error = GetLastError();
      // ERROR_CANCELLED is the refused consent prompt. Any other start failure ends the run
      // without asking the user.
      if (error != ERROR_CANCELLED) {
        RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not start [{}/{} - err: {}", targetFolder.string(), InstallerExeName,
                    error);
        return false;
      }
      RAVO_LOG_AS(kUpdaterUnit, kLogError, "UAC prompt cancelled by user");
      if (!UserWantsToRetry()) return false;
      continue;
    }
    // A time-out and a failed wait both show the box and return false.
    if (WaitForSingleObject(process.get(), waitMilliseconds) != WAIT_OBJECT_0) {
      MessageBoxW(SplashUi::DialogOwner, Translator::Instance().Translate("timeout-while-copying-files"), u"",
                  MB_OK);
      return false;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) {
      RAVO_LOG_AS(kUpdaterUnit, kLogInfo, "Install status: {}", InstallStatusName(code));
    } else {
      RAVO_LOG_AS(kUpdaterUnit, kLogError, "Could not get process exit code. Err: {}", GetLastError());
      // An exit code that cannot be read is treated as kInstallInvalidArgs, so the run reports
      // failure.
      code = kInstallInvalidArgs;
    }
    return code == kInstallOk;
  }
}

bool InstallPackageWithHelper(const fs::path& zipPath, const fs::path& targetFolder, DWORD waitMilliseconds) {
  // The setup package is looked up beside the package. For "C:/dl/pkg.zip" that is
  // "C:/dl/ravo_setup_shared.zip". Both runs use mode "0".
  const fs::path setupZip = zipPath.parent_path() / kSetupPackageName;
  if (IsExistingFile(setupZip) && !RunInstallerHelper(setupZip, targetFolder, "0", waitMilliseconds)) return false;
  if (IsExistingFile(zipPath)) return RunInstallerHelper(zipPath, targetFolder, "0", waitMilliseconds);
  return true;
}

}  // namespace ravo
