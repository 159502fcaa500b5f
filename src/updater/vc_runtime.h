// The VC runtime prerequisite of the launcher: before a launcher package is
// installed in the foreground, the x64 runtime's version is read from the
// registry and, when it is missing or older than required, the vendor's
// installer is downloaded with the splash window's progress, verified, run
// silently and waited for. Failures end in a message box and the closing of
// the splash window. Runs on the update-check thread; the download and the
// installer run on a task thread of their own, which it waits for.
#pragma once

#include <filesystem>

#include "platform/types.h"

namespace ravo {

class Downloader;

// The runtime version asked for when the manifest names none.
inline constexpr char kDefaultVcRuntimeVersion[] = "v14.28.29325.00";

// How long the runtime's installer may run; tests shorten it.
struct VcRuntimeWaits {
  platform::DWORD installerMs = 120000;
};
VcRuntimeWaits& VcRuntimeWaitSettings();

// True when the runtime is missing (no value, no data, not REG_SZ, empty) or
// its "Version" text sorts before `required` as UTF-16 code units, the
// registry's terminating NUL included (so an equal text is not older). Texts
// are compared, not numbers: "v14.9..." is newer than "v14.28...".
bool IsVcRuntimeOlder(platform::WStringView required);

// Makes sure the runtime is there: when IsVcRuntimeOlder, shows the download
// state and runs DownloadVcRuntime. False when the run was ended (a box and
// WM_CLOSE to the splash window): the caller installs nothing after that.
bool EnsureVcRuntime();

// Downloads the installer on a task thread and waits for it, the installer's
// run included. False after a failed download (its box and WM_CLOSE are
// given here) and after a run that RunVcRuntimeInstaller ended.
bool DownloadVcRuntime();

// The task's body: the download from the deployment's runtime URL into the
// temporary folder, 4 attempts, with the splash progress, completed by
// RunVcRuntimeInstaller. True when the download succeeded; `ran` is false
// when the installer's run was ended by a failure box.
bool StartVcRuntimeDownload(Downloader& downloader, bool& ran);

// The completion of that download: verifies the installer (the SHA-256 pin
// of the settings when set, else its signature against the signer list),
// starts it with "/install /quiet /norestart" in its folder and waits at most
// VcRuntimeWaitSettings().installerMs; every exit code is accepted and
// logged. False when a refused or unstartable installer, or one still
// running at the limit (it is left running), ended the run with a box and
// WM_CLOSE. Nothing is done for a failed download (true).
bool RunVcRuntimeInstaller(const std::filesystem::path& path, bool success);

}  // namespace ravo
