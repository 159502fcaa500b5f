// The VC runtime prerequisite. Its main-log lines carry the start-up
// sequence's unit name, which the log's readers know.
#include "updater/vc_runtime.h"

#include <future>
#include <vector>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_state.h"
#include "foundation/sha256.h"
#include "foundation/signature_inspection.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "updater/downloader.h"
#include "updater/foreground_update.h"
#include "updater/startup_hooks.h"
#include "updater/update_manifest.h"

namespace ravo {

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr char16_t kRuntimeKey[] = u"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
constexpr DWORD kNewerRuntimeInstalled = 1638;
constexpr DWORD kRestartRequested = 3010;

// Ends the run after a failure box: the splash window closes, which ends the
// message loop and the program in order.
void FailWithBox(const WString& text, UINT style) {
  MessageBoxW(SplashUi::Window, text, Translator::Instance().Translate("error"), style);
  CloseSplashWindow();
}

// The installer is a program that runs with the user's rights: it runs only
// when it is the file the deployment pinned, or one its signers signed.
bool IsTrustedInstaller(const fs::path& file) {
  std::string pin = DeploymentSettings::Current().vcRuntimeSha256;
  if (!pin.empty()) {
    for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return HashFileSha256(file) == pin;
  }
  return InspectSignature(file);
}

void ShowInstallingRuntime() {
  SetSplashText(SplashUi::StatusText, "installing-update");
  if (SplashUi::ProgressBar != nullptr) SendMessageW(SplashUi::ProgressBar, PBM_SETPOS, 0, 0);
  for (HWND control : {SplashUi::SpeedText, SplashUi::ProgressBar}) {
    if (control == nullptr) continue;
    ShowWindow(control, SW_HIDE);
    UpdateWindow(control);
  }
}

}  // namespace

VcRuntimeWaits& VcRuntimeWaitSettings() {
  static VcRuntimeWaits waits;
  return waits;
}

bool IsVcRuntimeOlder(WStringView required) {
  DWORD type = REG_NONE;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRuntimeKey, u"Version", RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &type, nullptr,
                   &bytes) != 0 ||
      bytes == 0 || type != REG_SZ) {
    return true;
  }
  std::vector<char16_t> buffer(bytes / 2 + 1, u'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRuntimeKey, u"Version", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                   buffer.data(), &bytes) != 0) {
    return true;
  }
  // The text keeps the terminating NUL the registry returns with it.
  const WString installed(buffer.data(), bytes / 2);
  if (installed.empty() || installed[0] == u'\0') return true;
  return installed < WString(required);
}

bool EnsureVcRuntime() {
  const std::string wanted = RemoteManifest().vc_runtime;
  const WString required = Utf8ToUtf16(wanted.empty() ? std::string(kDefaultVcRuntimeVersion) : wanted);
  if (!IsVcRuntimeOlder(required)) return true;
  ShowDownloadingState(true);
  const bool ready = DownloadVcRuntime();
  ResetProgressSample();
  return ready;
}

bool DownloadVcRuntime() {
  bool ran = true;
  // The download and the installer run on a task thread of their own; this
  // thread waits for both without a limit.
  const bool downloaded =
      std::async(std::launch::async, [&ran] { return StartVcRuntimeDownload(Downloader::Instance(), ran); }).get();
  if (!downloaded) {
    const Translator& texts = Translator::Instance();
    FailWithBox(texts.Translate("could-not-download-vc-runtime-update") + u"\n" + texts.Translate("cannot-continue"),
                MB_OK | MB_ICONERROR);
    return false;
  }
  return ran;
}

bool StartVcRuntimeDownload(Downloader& downloader, bool& ran) {
  ResetProgressSample();
  DownloadRequest request;
  request.OnProgress = CurrentStartupHooks().downloadProgress;
  request.OnComplete = [&ran](const fs::path& path, bool success) { ran = RunVcRuntimeInstaller(path, success); };
  request.Attempts = 4;
  return DownloadToFolder(downloader, DeploymentSettings::Current().vcRuntimeUrl, std::move(request));
}

bool RunVcRuntimeInstaller(const fs::path& path, bool success) {
  if (!success) return true;
  ShowInstallingRuntime();
  const Translator& texts = Translator::Instance();
  if (!IsTrustedInstaller(path)) {
    RAVO_LOG_AS(kTidewellUnit, kLogError, "The VC runtime installer {} failed verification; it is not run",
                path.string());
    std::error_code ec;
    fs::remove(path, ec);
    FailWithBox(texts.Translate("could-not-start-microsoft-vc-runtime-installer"), MB_OK);
    return false;
  }
  const fs::path folder = path.parent_path();
  UniqueHandle process(ShellRun(folder, path.filename(), folder, u"/install /quiet /norestart", u"open", SW_SHOW));
  if (!process) {
    FailWithBox(texts.Translate("could-not-start-microsoft-vc-runtime-installer"), MB_OK);
    return false;
  }
  if (WaitForSingleObject(process.get(), VcRuntimeWaitSettings().installerMs) != WAIT_OBJECT_0) {
    // The installer is left running: stopping it midway could leave the runtime broken.
    FailWithBox(texts.Translate("the-installer-did-not-complete-in-a-timely-fashion"), MB_OK);
    return false;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (code == kNewerRuntimeInstalled) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "MSVC reported that a newer version is already installed. Code: {}", code);
  } else if (code == kRestartRequested) {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "MSVC installer is asking to restart the computer. Code: {}", code);
  } else {
    RAVO_LOG_AS(kTidewellUnit, kLogInfo, "MSVC installation completed. Code: {}", code);
  }
  return true;
}

}  // namespace ravo
