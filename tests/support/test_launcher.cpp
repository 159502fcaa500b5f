/*
 * Installs the fake launcher the way the update engine looks for one, reads back what its copies
 * record, and ends a launcher that the program under test started. InstallTestLauncher writes the
 * script, stamps and signs the program through InstallTestProgram, and writes the ".install"
 * marker and any extra files. It then optionally lists them all in a stamped ".crcmap" through
 * WriteCrcMap. InstalledTestLauncher reads its record file as JSON lines, and Starts keeps the
 * "start" events. LauncherSigners keeps its CA and signers and holds the trust settings in the
 * environment for its lifetime.
 */
#include "support/test_launcher.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "foundation/crc32.h"
#include "foundation/process_state.h"
#include "foundation/text_mode_file.h"
#include "platform/process.h"
#include "support/json_lines.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "support/zip_peers.h"

namespace ravo::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A line without an "event" field falls back to "" and so never counts as a start.
bool IsStart(const json& line) { return line.value("event", "") == "start"; }

}  // namespace

// Members initialise in declaration order, so ca_ exists before both signers are made from it.
// Only the listed signer's thumbprint goes into RAVO_SIGNER_THUMBPRINTS.
LauncherSigners::LauncherSigners(const fs::path& folder)
    : ca_(folder, "launcher-builds"), listed_(ca_.MakeSigner("listed")), unlisted_(ca_.MakeSigner("unlisted")) {
  env_.Set("RAVO_EXTRA_CA_FILE", ca_.caFile().string());
  env_.Set("RAVO_SIGNER_THUMBPRINTS", listed_.thumbprint);
}

void EndStartedLauncher() {
  platform::HANDLE launcher = nullptr;
  {
    std::lock_guard lock(LauncherProcessMutex);
    // The handle is taken and cleared under the lock, so only one caller ends a given process.
    // Terminating, waiting and closing happen after the lock is released.
    launcher = std::exchange(LauncherProcessHandle, nullptr);
  }
  if (launcher == nullptr) return;
  platform::TerminateProcess(launcher, 0);
  platform::WaitForSingleObject(launcher, LimitMilliseconds(std::chrono::seconds(10)));
  platform::CloseHandle(launcher);
}

std::vector<json> InstalledTestLauncher::Lines() const { return ReadJsonLines(record); }

std::vector<json> InstalledTestLauncher::Starts() const {
  std::vector<json> starts;
  for (const auto& line : Lines()) {
    if (IsStart(line)) starts.push_back(line);
  }
  return starts;
}

json InstalledTestLauncher::WaitForStart(std::chrono::milliseconds limit) const {
  return WaitForJsonLine(record, IsStart, limit);
}

// Example: a file whose CRC is 0x00ab12cd gives the line "name\tab12cd\n". %x prints lower-case
// with no zero padding, and 8 hex digits fit the 16-byte buffer.
bool WriteCrcMap(const fs::path& folder, const std::vector<std::string>& files, const std::string& extraLines) {
  std::string text;
  for (const std::string& path : files) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", Crc32(ReadFile(folder / path)));
    text += path + "\t" + hex + "\n";
  }
  // Text-mode encoding covers the listed lines and extraLines together; the CRC stamp is appended
  // only after the file is written.
  WriteFile(folder / ".crcmap", EncodeTextMode(text + extraLines));
  return AppendCrcStamp(folder / ".crcmap");
}

void InstallTestProgram(const fs::path& program, const fs::path& target, const std::string& fileVersion,
                        const TestSigner* signer) {
  fs::create_directories(target.parent_path());
  fs::path source = program;
  // The stamped copy sits beside the target under a fixed suffix and is removed at the end; an
  // error from remove, such as no file when nothing was stamped, is ignored.
  const fs::path stamped = target.string() + ".stamped";
  // An empty version skips stamping, so the original program is what gets signed or copied.
  if (!fileVersion.empty()) {
    const auto tool = BinPath("stamp_version");
    if (RunProgram(tool, {tool.string(), program.string(), stamped.string(), fileVersion}).exitCode != 0) {
      throw std::runtime_error("cannot stamp " + program.string());
    }
    source = stamped;
  }
  if (signer != nullptr) {
    if (!SignWithTool(source, target, *signer)) throw std::runtime_error("cannot sign " + program.string());
  } else {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
  std::error_code ec;
  fs::remove(stamped, ec);
}

void ZipFolder(const fs::path& folder, const fs::path& zip) {
  // The script runs with the zip's folder as its working directory. Folders and files are walked
  // in sorted order, so the same tree always gives the same entry order.
  const auto result = RunPython(zip.parent_path(), R"PY(
import os, sys, zipfile
folder, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            z.write(path, os.path.relpath(path, folder).replace(os.sep, '/'))
)PY",
                                {folder.string(), zip.string()});
  if (result.exit_code != 0) throw std::runtime_error("cannot zip " + folder.string() + ": " + result.output);
}

InstalledTestLauncher InstallTestLauncher(const fs::path& folder, const TestLauncherOptions& options) {
  fs::create_directories(folder);
  // The record defaults to fake_launcher.jsonl in the folder; a "record" entry in the script
  // replaces it.
  InstalledTestLauncher launcher{folder, folder / "launcher.exe", folder / "fake_launcher.jsonl"};
  json script = options.script;
  if (script.contains("record")) launcher.record = script["record"].get<std::string>();
  WriteFile(folder / "fake_launcher.json", script.dump());

  InstallTestProgram(BinPath("fake_launcher"), launcher.exe, options.fileVersion, options.signer);
  WriteFile(folder / ".install", options.fileVersion);
  // ".install" is not listed, so the map covers only the program, its script and the extra files.
  std::vector<std::string> listed = {"launcher.exe", "fake_launcher.json"};
  for (const auto& [path, bytes] : options.extraFiles) {
    WriteFile(folder / path, bytes);
    listed.push_back(path);
  }
  if (options.crcMap && !WriteCrcMap(folder, listed)) throw std::runtime_error("cannot stamp the test launcher's map");
  return launcher;
}

}  // namespace ravo::test
