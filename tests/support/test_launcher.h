// A launcher installed the way the update engine finds one, for tests that
// start it: the fake launcher copied as "launcher.exe" into a version folder,
// stamped with a FileVersion, signed by a test signer (or not), its script
// "fake_launcher.json" beside it, the ".install" marker and a stamped
// ".crcmap" listing the installed files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/code_signing_ca.h"
#include "support/test_machine.h"

namespace ravo::test {

struct TestLauncherOptions {
  std::string fileVersion = "1.0.0.1248";  // any text; "" leaves the program unstamped
  const TestSigner* signer = nullptr;      // null: the copy stays unsigned
  nlohmann::json script = nlohmann::json::object();  // the fake launcher's script
  std::map<std::string, std::string> extraFiles;     // relative path -> bytes, also listed
  bool crcMap = true;
};

struct InstalledTestLauncher {
  std::filesystem::path folder;
  std::filesystem::path exe;     // folder/launcher.exe
  std::filesystem::path record;  // the JSON lines every copy started from here writes

  std::vector<nlohmann::json> Lines() const;
  // The recorded "start" lines, oldest first.
  std::vector<nlohmann::json> Starts() const;
  // The first "start" line, waiting up to `limit` (stretched by
  // RAVO_TEST_TIME_SCALE); null when none came.
  nlohmann::json WaitForStart(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// A code-signing CA made at test time with one signer on the deployment's
// signer list and one that is not; the CA and the list are set in the
// environment (RAVO_EXTRA_CA_FILE, RAVO_SIGNER_THUMBPRINTS) for the object's
// life, so programs started meanwhile trust the same signer.
class LauncherSigners {
 public:
  explicit LauncherSigners(const std::filesystem::path& folder);
  const TestSigner& listed() const { return listed_; }
  const TestSigner& unlisted() const { return unlisted_; }
  const std::filesystem::path& caFile() const { return ca_.caFile(); }

 private:
  CodeSigningCa ca_;
  TestSigner listed_;
  TestSigner unlisted_;
  ScopedEnv env_;
};

// Ends the launcher process that the program under test started in this
// process (LauncherProcessHandle) and clears the handle.
void EndStartedLauncher();

// Copies `program` to `target` (its folder created), stamped with
// `fileVersion` ("" leaves the version as it is) and signed by `signer` (null:
// the copy stays unsigned). Throws std::runtime_error when stamping or signing fails.
void InstallTestProgram(const std::filesystem::path& program, const std::filesystem::path& target,
                        const std::string& fileVersion, const TestSigner* signer);

// Writes every regular file below `folder` into a new zip archive `zip`
// (deflated, names relative to `folder` with '/'), as a release build's
// package is made. Throws std::runtime_error when python3's zipfile fails.
void ZipFolder(const std::filesystem::path& folder, const std::filesystem::path& zip);

// Installs the launcher into `folder` (created). Throws std::runtime_error
// when stamping or signing fails.
InstalledTestLauncher InstallTestLauncher(const std::filesystem::path& folder, const TestLauncherOptions& options = {});

// Writes `folder`/.crcmap as the package installation does: one line per
// file (path TAB lower-case hex CRC-32 of its bytes), `extraLines` after
// them, all in text mode, then the CRC stamp. False when the stamp fails.
bool WriteCrcMap(const std::filesystem::path& folder, const std::vector<std::string>& files,
                 const std::string& extraLines = "");

}  // namespace ravo::test
