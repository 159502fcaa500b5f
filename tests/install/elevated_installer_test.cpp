/*
 * Drives the real installer program through the updater's install helpers and checks what each
 * start records: its arguments, working folder and elevation, the status line logged for its exit
 * code, and which inputs stop it before it starts. The fixture points the installer's record file,
 * exit code and delay at environment variables, puts a signed installer into a target folder whose
 * name needs quoting, and builds a launcher package. Results are read back as JSON lines:
 * installer starts, message boxes shown and main log entries. The last tests run the installer
 * program directly to check its own argument checks and failed writes.
 */
#include "updater/elevated_installer.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/crc32.h"
#include "foundation/paths.h"
#include "foundation/process_state.h"
#include "foundation/translator_wrapper.h"
#include "package_fixtures.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "support/file_size_limit.h"
#include "support/json_lines.h"
#include "updater/installed_files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MakePackage;

// Runs the real installer program, signed, from a target folder whose name
// needs quoting; the installer records each start in installer.jsonl.
class ElevatedInstallerTest : public test::InstallTest {
 protected:
  // Clears the exit, delay and elevation variables so each test sets only the ones it needs;
  // English strings are loaded because the box texts compared later are English.
  ElevatedInstallerTest() {
    env_.Set("RAVO_INSTALLER_RECORD", (temp() / "installer.jsonl").string());
    env_.Set("RAVO_INSTALLER_EXIT", std::nullopt);
    env_.Set("RAVO_INSTALLER_DELAY_MS", std::nullopt);
    env_.Set(platform::kElevationVariable, std::nullopt);
    LoadStrings("en");
    fs::create_directories(target_);
    PutInstaller(true);
    MakePackage(package_, {{"launcher.exe", SignedProgram("2.0.0.0")}, {"data/strings.txt", "strings"}});
  }

  // The old installer is removed first because copy_file throws when the destination already
  // exists; the unsigned copy is only for the case where a start must be refused.
  void PutInstaller(bool signedCopy) {
    const fs::path installer = target_ / "RAVO_Installer.exe";
    fs::remove(installer);
    if (!signedCopy) {
      fs::copy_file(test::BinPath("RAVO_Installer.exe"), installer);
      return;
    }
    std::string error;
    ASSERT_TRUE(platform::SignFileCopy(test::BinPath("RAVO_Installer.exe"), installer, signer_.keyFile,
                                       signer_.certFile, {}, &error))
        << error;
  }

  std::vector<json> Starts() const { return test::ReadJsonLines(temp() / "installer.jsonl"); }
  std::vector<json> Boxes() const { return test::ReadJsonLines(machine() / "message_boxes.jsonl"); }

  // rfind at position 0 is a prefix test, so only messages that begin with "Install status: " are
  // kept, and each must come from updater.cpp.
  std::vector<std::string> StatusLines() const {
    std::vector<std::string> lines;
    for (const auto& e : test::ReadMainLog(logPath_)) {
      if (e.message.rfind("Install status: ", 0) == 0) {
        EXPECT_EQ(e.source, "updater.cpp");
        lines.push_back(e.message);
      }
    }
    return lines;
  }

  // A blank and a quote in the target's name, a blank in the package's folder.
  fs::path target_ = temp() / "Program Files" / "RAVO \"Launcher\"";
  fs::path package_ = temp() / "down load" / "launcher_1.zip";
};

// A setup package named ravo_setup_shared.zip beside the launcher package is installed by its own
// start, before the launcher package.
TEST_F(ElevatedInstallerTest, InstallsThroughTheInstallerWithExactlyItsArgumentsSetupPackageFirst) {
  const fs::path setup = package_.parent_path() / "ravo_setup_shared.zip";
  MakePackage(setup, {{"shared.dat", "shared runtime"}});
  const std::string newInstaller = SignedProgram();
  MakePackage(package_, {{"launcher.exe", SignedProgram("2.0.0.0")},
                         {"data/strings.txt", "strings"},
                         {"RAVO_Installer.exe", newInstaller}});

  ASSERT_TRUE(InstallPackageWithHelper(package_, target_)) << test::ReadFile(logPath_);

  const fs::path installer = target_ / "RAVO_Installer.exe";
  // The recorded arguments and working folder hold the resolved folder, not target_ as written, so
  // the canonical path is compared.
  const std::string canonical = fs::canonical(target_).string();
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["argv"], json({installer.string(), setup.string(), canonical, "0"}));
  EXPECT_EQ(starts[1]["argv"], json({installer.string(), package_.string(), canonical, "0"}));
  for (const auto& start : starts) {
    EXPECT_TRUE(start["elevated"].get<bool>());
    EXPECT_EQ(start["cwd"], canonical);
  }
  EXPECT_EQ(StatusLines(), (std::vector<std::string>{"Install status: Ok", "Install status: Ok"}));
  EXPECT_EQ(test::ReadFile(target_ / "shared.dat"), "shared runtime");
  EXPECT_EQ(test::ReadFile(target_ / "data" / "strings.txt"), "strings");
  EXPECT_EQ(test::ReadFile(target_ / ".install"), "2.0.0.0");
  EXPECT_TRUE(VerifyInstalledFiles(target_, false));
  // The running installer was moved aside before its new copy was written.
  EXPECT_EQ(test::ReadFile(target_ / "RAVO_Installer.exe"), newInstaller);
  EXPECT_TRUE(fs::exists(target_ / "RAVO_Installer.exe.old"));
}

// 999 maps to GeneralFailure and 7, which has no name of its own, to "Unknown status code"; only
// code 0 makes the helper return true.
TEST_F(ElevatedInstallerTest, EachExitCodeIsLoggedByNameAndOnlyOkSucceeds) {
  const std::pair<platform::DWORD, std::string> codes[] = {
      {0, "Ok"},          {1, "InvalidArgs"},  {2, "InvalidDirectory"}, {3, "CouldNotStopService"},
      {4, "CouldNotLaunchProgram"}, {5, "CheckFailure"}, {999, "GeneralFailure"}, {7, "Unknown status code"},
  };
  for (const auto& [code, name] : codes) {
    SCOPED_TRACE(name);
    // The log is emptied on each round so StatusLines sees only this code's single line.
    test::WriteFile(logPath_, "");
    env_.Set("RAVO_INSTALLER_EXIT", std::to_string(code));
    EXPECT_EQ(RunInstallerHelper(package_, target_, "0"), code == 0);
    EXPECT_EQ(StatusLines(), std::vector<std::string>{"Install status: " + name});
  }
}

// Exit 5 fails the setup package's start, so the launcher package is never started: one record,
// naming the setup zip.
TEST_F(ElevatedInstallerTest, AFailedSetupPackageStopsBeforeTheLauncherPackage) {
  MakePackage(package_.parent_path() / "ravo_setup_shared.zip", {{"shared.dat", "x"}});
  env_.Set("RAVO_INSTALLER_EXIT", "5");
  EXPECT_FALSE(InstallPackageWithHelper(package_, target_));
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0]["argv"][1], (package_.parent_path() / "ravo_setup_shared.zip").string());

  // With neither package there, there is nothing to do.
  EXPECT_TRUE(InstallPackageWithHelper(temp() / "none" / "launcher.zip", target_));
  // Still the one start from the first call.
  EXPECT_EQ(Starts().size(), 1u);
}

// Every case must fail before any start, so no record and no status line is left across all four;
// the capital-letter case shows that a ".ZIP" extension is refused.
TEST_F(ElevatedInstallerTest, NothingStartsForAnUnsignedInstallerOrAnUnusablePackageOrFolder) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    fs::path zip;
    fs::path target;
  };
  const Case cases[] = {
      {"unsigned installer", [&] { PutInstaller(false); }, package_, target_},
      {"extension in capitals",
       [&] { fs::copy_file(package_, package_.parent_path() / "launcher_1.ZIP"); },
       package_.parent_path() / "launcher_1.ZIP", target_},
      {"missing package", [] {}, temp() / "missing.zip", target_},
      {"missing folder", [] {}, package_, temp() / "no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    EXPECT_FALSE(RunInstallerHelper(c.zip, c.target, "0"));
  }
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(StatusLines().empty());
  // Of the four cases, exactly one logs that the install folder could not be resolved.
  EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Could not resolve install folder ").size(), 1u);
}

// Consent is refused once and then accepted; answering yes asks again and installs, answering no
// gives up without a start.
TEST_F(ElevatedInstallerTest, ARefusedConsentPromptAsksWhetherToTryAgain) {
  struct Case {
    std::string what;
    int answer;
    bool installed;
  };
  const Case cases[] = {{"yes, then accepted", platform::IDYES, true}, {"no", platform::IDNO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Record files and the log are cleared on each round so the counts below belong to this case
    // alone.
    fs::remove(machine() / "consent_prompts.jsonl");
    fs::remove(machine() / "message_boxes.jsonl");
    fs::remove(temp() / "installer.jsonl");
    test::WriteFile(logPath_, "");
    WriteMachineFacts(json{{"elevation", {{"consent", {"refuse", "accept"}}}},
                           {"messageBoxAnswers", {{{"caption", "User permissions required..."}, {"answer", c.answer}}}}}
                          .dump());

    EXPECT_EQ(RunInstallerHelper(package_, target_, "0"), c.installed);
    EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "UAC prompt cancelled by user").size(), 1u);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["caption"], "User permissions required...");
    EXPECT_EQ(boxes[0]["text"],
              "You must accept the file copy operation to complete the installation\n\nDo you want to try again?");
    EXPECT_EQ(boxes[0]["type"], platform::MB_YESNO);
    EXPECT_EQ(Starts().size(), c.installed ? 1u : 0u);
  }
}

TEST_F(ElevatedInstallerTest, AnInstallerThatRunsTooLongIsLeftRunningAfterTheTimeOutBox) {
  // The installer waits 60000 ms while the helper's last argument is 100, so the helper stops
  // waiting long before the installer ends.
  env_.Set("RAVO_INSTALLER_DELAY_MS", "60000");
  // Any handle value will do; it must come back as the box's owner.
  const auto owner = reinterpret_cast<platform::HWND>(static_cast<std::uintptr_t>(0x5150));
  SplashUi::DialogOwner = owner;
  const bool result = RunInstallerHelper(package_, target_, "0", 100);
  // Reset before any check so a failed expectation cannot leave the owner set for later tests.
  SplashUi::DialogOwner = nullptr;

  EXPECT_FALSE(result);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "Timeout while copying files");
  EXPECT_EQ(boxes[0]["caption"], "");
  EXPECT_EQ(boxes[0]["owner"], 0x5150u);
  EXPECT_TRUE(StatusLines().empty());
  // Its record names its process, which still runs until we end it.
  const json start = test::WaitForJsonLine(
      temp() / "installer.jsonl", [](const json&) { return true; }, std::chrono::seconds(20));
  // The start record is waited for because the installer may write it after the helper has already
  // given up.
  ASSERT_FALSE(start.is_null());
  const auto pid = start["pid"].get<pid_t>();
  // Signal 0 only tests that the process exists; SIGKILL then ends it so it does not outlive the
  // test.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST_F(ElevatedInstallerTest, AnInstallerThatCannotBeStartedIsLoggedWithItsError) {
  // A signed file that is no program has no "runas" association.
  const fs::path document = temp() / "document.txt";
  test::WriteFile(document, "not a program");
  fs::remove(target_ / "RAVO_Installer.exe");
  std::string error;
  ASSERT_TRUE(platform::SignFileCopy(document, target_ / "RAVO_Installer.exe", signer_.keyFile, signer_.certFile, {},
                                     &error))
      << error;
  EXPECT_FALSE(RunInstallerHelper(package_, target_, "0"));
  // The log line names the full installer path and the error number the start failed with.
  EXPECT_EQ(test::MainLogMessagesContaining(logPath_, "Could not start ["),
            std::vector<std::string>{"Could not start [" + target_.string() + "/RAVO_Installer.exe - err: 1155"});
}

TEST_F(ElevatedInstallerTest, TheInstallerProgramChecksItsArgumentsAndReportsAFailedInstall) {
  MakePackage(temp() / "unsigned.zip", {{"tool.exe", "#!/bin/sh\n"}});
  const std::string installer = test::BinPath("RAVO_Installer.exe").string();
  const std::string zip = package_.string();
  const std::string target = target_.string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // Three arguments, a last argument other than "0", a path that is not a package, a missing
  // target folder and a package whose content is unsigned; each maps to its own exit code.
  const Case cases[] = {
      {{installer, zip, target}, kInstallInvalidArgs},
      {{installer, zip, target, "1"}, kInstallInvalidArgs},
      {{installer, (temp() / "pki").string(), target, "0"}, kInstallInvalidArgs},
      {{installer, zip, (temp() / "no such folder").string(), "0"}, kInstallInvalidDirectory},
      {{installer, (temp() / "unsigned.zip").string(), target, "0"}, kInstallCheckFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(test::RunProgram(test::BinPath("RAVO_Installer.exe"), c.args).exitCode, c.code);
  }
  // None of these runs may leave an install stamp.
  EXPECT_FALSE(fs::exists(target_ / ".install"));
}

// The installer program under a file size limit below an entry's size, as a
// full disk would stop it: the write fails with its log line on each
// attempt, and the install ends with its failure status instead of SIGXFSZ
// (exit 153) in the middle of the file, leaving nothing half-written as
// installed.
TEST_F(ElevatedInstallerTest, AFileSizeLimitFailsTheInstallWithItsLogLineAndLeavesNoPartialFile) {
  const std::string launcher = SignedProgram("2.0.0.0");
  // The launcher fits under the limit with 100000 bytes to spare, while big.bin, at limit + 200000
  // bytes, is always larger than the limit.
  const std::uint64_t limit = launcher.size() + 100000;
  MakePackage(package_, {{"launcher.exe", launcher}, {"data/big.bin", test::RandomBytes(limit + 200000), 0}});
  const fs::path installer = test::BinPath("RAVO_Installer.exe");
  EXPECT_EQ(test::RunProgramWithFileSizeLimit(limit, installer,
                                              {installer.string(), package_.string(), target_.string(), "0"}),
            kInstallCheckFailure);

  const fs::path log = WritableTempFolder() / "RAVO_Installer.log";
  const std::string why = "Could not write file " + (target_ / "data" / "big.bin").string() + " - err: 27 (File too large)";
  // Two identical lines: the write of big.bin is attempted twice, each failing the same way.
  EXPECT_EQ(test::MainLogMessagesContaining(log, "Could not write file "), (std::vector<std::string>{why, why}))
      << test::ReadFile(log);
  EXPECT_FALSE(fs::exists(target_ / "data" / "big.bin")) << "no part of the file";
  EXPECT_TRUE(test::ReadFile(target_ / "launcher.exe") == launcher);
  EXPECT_FALSE(fs::exists(target_ / ".install"));
  // Neither the CRC stamp nor the installed-file check may accept a folder where the install
  // stopped partway.
  EXPECT_FALSE(VerifyCrcStamp(target_ / ".crcmap"));
  EXPECT_FALSE(VerifyInstalledFiles(target_, true));
}

}  // namespace
}  // namespace ravo
