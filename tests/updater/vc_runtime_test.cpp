// The VC runtime step: the registry test, and the installer downloaded from
// the loopback service, verified, run as a real process (argv_echo as the
// vendor's installer) and waited for with a short limit.
#include "updater/vc_runtime.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "support/json_lines.h"
#include "support/test_time.h"
#include "updater/foreground_update.h"
#include "update_flow_fixture.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;
using ::testing::ElementsAre;

// Request path the loopback server answers for the installer download, and the path RequestsFor
// counts.
constexpr char kInstallerPath[] = "/vs/16/release/vc_redist.x64.exe";
// Registry key whose "Version" value IsVcRuntimeOlder reads. SetRuntimeValue writes it into the
// machine's registry.json.
constexpr char kRuntimeKey[] = "HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";

// Builds on the update-flow fixture for server_, env_, splash_ and signers_. Each installer run
// appends one JSON line to record_, and the tests read argv, cwd, show and pid from that line.
class VcRuntimeTest : public test::UpdateFlowTest {
 protected:
  // Clears argv_echo's exit code and wait file, so an installer exits at once unless a test sets
  // them.
  VcRuntimeTest() {
    env_.Set("ARGV_ECHO_OUT", record_.string());
    env_.Set("ARGV_ECHO_EXIT", std::nullopt);
    env_.Set("ARGV_ECHO_WAIT_FILE", std::nullopt);
    ShowSplash();
  }
  // Resets the shared wait settings, because ASlowInstallerIsLeftRunningAndEndsTheRun lowers
  // installerMs through the reference VcRuntimeWaitSettings returns.
  ~VcRuntimeTest() override { VcRuntimeWaitSettings() = VcRuntimeWaits{}; }

  // The runtime's "Version" value as the registry holds it; nullopt removes
  // the key (an empty key replaces the machine's built-in one).
  void SetRuntimeValue(const std::optional<json>& value) {
    // registry.json is rewritten with only this key, so each call replaces the last value instead
    // of adding to it.
    json key = json::object();
    if (value) key["Version"] = *value;
    test::WriteFile(machine() / "registry.json", json{{kRuntimeKey, key}}.dump());
  }

  // Serves the test installer, signed by `signer` (unsigned when null).
  std::string ServeInstaller(const test::TestSigner* signer) {
    // One fixed path is overwritten on each call, so each case in a loop serves its own signed or
    // unsigned bytes.
    const fs::path signedCopy = temp() / "vc_redist.signed";
    if (signer != nullptr) {
      EXPECT_TRUE(test::SignWithTool(test::BinPath("argv_echo"), signedCopy, *signer));
    } else {
      fs::copy_file(test::BinPath("argv_echo"), signedCopy, fs::copy_options::overwrite_existing);
    }
    // The bytes are returned so a caller can pin their SHA-256.
    const std::string bytes = test::ReadFile(signedCopy);
    server_->Script(kInstallerPath, ScriptedResponse{200, {}, bytes});
    return bytes;
  }

  // record_ is removed before a run whose count matters, so these lines belong to that call only.
  std::vector<json> Runs() const { return test::ReadJsonLines(record_); }
  // The file name matches the last part of kInstallerPath; the download is saved here and the
  // installer starts from here.
  fs::path installerFile() const { return tempFolder() / "vc_redist.x64.exe"; }

  fs::path record_ = temp() / "installer.jsonl";
};

TEST_F(VcRuntimeTest, TheRegistryValueDecidesWhetherTheRuntimeIsOlder) {
  struct Case {
    const char* name;
    std::optional<json> value;
    std::string required;
    bool older;
  } cases[] = {
      {"equal to the default", json{{"type", "REG_SZ"}, {"data", "v14.28.29325.00"}}, kDefaultVcRuntimeVersion, false},
      {"one build older", json{{"type", "REG_SZ"}, {"data", "v14.28.29324.00"}}, kDefaultVcRuntimeVersion, true},
      {"older than the manifest's", json{{"type", "REG_SZ"}, {"data", "v14.29.30133.00"}}, "v14.30.30704.00", true},
      {"newer than the manifest's", json{{"type", "REG_SZ"}, {"data", "v14.30.30704.00"}}, "v14.29.30133.00", false},
      {"compared as text", json{{"type", "REG_SZ"}, {"data", "v14.9.0.0"}}, "v14.28.29325.00", false},
      {"a longer text", json{{"type", "REG_SZ"}, {"data", "v14.28.29325.001"}}, kDefaultVcRuntimeVersion, false},
      {"empty text", json{{"type", "REG_SZ"}, {"data", ""}}, kDefaultVcRuntimeVersion, true},
      {"no data", json{{"type", "REG_SZ"}}, kDefaultVcRuntimeVersion, true},
      {"a number", json{{"type", "REG_DWORD"}, {"data", 20}}, kDefaultVcRuntimeVersion, true},
      {"missing", std::nullopt, kDefaultVcRuntimeVersion, true},
  };
  // The registry is rewritten before each check, so no case sees an earlier case's value.
  for (const auto& c : cases) {
    SetRuntimeValue(c.value);
    EXPECT_EQ(IsVcRuntimeOlder(Utf8ToUtf16(c.required)), c.older) << c.name;
  }
}

// The registry is left as the fixture has it, and that machine reports a current runtime, so the
// served installer is never requested.
TEST_F(VcRuntimeTest, ACurrentRuntimeNeedsNothing) {
  // The stand-in machine's registry names a current runtime.
  ServeInstaller(&signers_.listed());
  EXPECT_TRUE(EnsureVcRuntime());
  EXPECT_EQ(RequestsFor(kInstallerPath), 0u);
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(VcRuntimeTest, AnOlderRuntimeIsInstalledSilentlyAndEveryExitCodeIsAccepted) {
  struct Case {
    std::optional<std::string> exitCode;
    std::string line;
  } cases[] = {
      {std::nullopt, "MSVC installation completed. Code: 0"},
      {"1638", "MSVC reported that a newer version is already installed. Code: 1638"},
      {"3010", "MSVC installer is asking to restart the computer. Code: 3010"},
      {"1603", "MSVC installation completed. Code: 1603"},
  };
  // One build below the runtime the first case treats as the default, which makes every call in
  // the loop install.
  SetRuntimeValue(json{{"type", "REG_SZ"}, {"data", "v14.28.29324.00"}});
  ServeInstaller(&signers_.listed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // nullopt lets argv_echo exit with its default code, which the log reports as "Code: 0".
    env_.Set("ARGV_ECHO_EXIT", c.exitCode);
    fs::remove(record_);
    EXPECT_TRUE(EnsureVcRuntime());
    EXPECT_TRUE(LogHas(c.line));
    auto runs = Runs();
    ASSERT_EQ(runs.size(), 1u);
    // The installer is started by its full path in the temporary folder, with the quiet,
    // no-restart flags.
    EXPECT_EQ(runs[0]["argv"], json({installerFile().string(), "/install", "/quiet", "/norestart"}));
    EXPECT_EQ(runs[0]["cwd"], tempFolder().string());
    EXPECT_EQ(runs[0]["show"], "5");
    EXPECT_TRUE(fs::exists(installerFile())) << "the installer stays in the temporary folder";
  }
  // A successful install leaves the splash open. Its status text moves from downloading to
  // installing.
  EXPECT_EQ(splash_->Closes(), 0);
  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_EQ(splash_->StatusTexts().front(), "Downloading update...");
  EXPECT_EQ(splash_->StatusTexts().back(), "Installing update...");
}

TEST_F(VcRuntimeTest, AnInstallerThatFailsVerificationNeverRuns) {
  SetRuntimeValue(std::nullopt);
  struct Case {
    const char* name;
    const test::TestSigner* signer;
    std::optional<std::string> pin;  // RAVO_VC_RUNTIME_SHA256
    bool runs;
  } cases[] = {
      {"unsigned", nullptr, std::nullopt, false},
      {"signer not listed", &signers_.unlisted(), std::nullopt, false},
      {"pinned to other bytes", &signers_.listed(), HashTextSha256("other bytes"), false},
      {"unsigned but pinned", nullptr, "", true},  // the pin is filled in below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ServeInstaller(c.signer);
    std::optional<std::string> pin = c.pin;
    // An empty pin stands for the hash of the bytes just served. It is upper-cased, so a pin
    // written in capitals still matches.
    if (pin && pin->empty()) {
      pin = HashTextSha256(bytes);
      for (char& ch : *pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    env_.Set("RAVO_VC_RUNTIME_SHA256", pin);
    fs::remove(record_);
    // The message-box log is emptied and the splash reopened, so each case counts only its own box
    // and close.
    test::WriteFile(machine() / "message_boxes.jsonl", "");
    ShowSplash();

    EXPECT_EQ(EnsureVcRuntime(), c.runs);
    EXPECT_EQ(Runs().size(), c.runs ? 1u : 0u);
    // A refused installer closes the splash once; an installer that runs leaves it open.
    EXPECT_EQ(splash_->Closes(), c.runs ? 0 : 1);
    if (!c.runs) {
      auto boxes = MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0]["text"], "Could not start the Microsoft VC runtime installer");
      EXPECT_EQ(boxes[0]["caption"], "Error");
      EXPECT_EQ(boxes[0]["type"], 0);
      EXPECT_FALSE(fs::exists(installerFile())) << "a refused installer is not kept";
    }
  }
}

TEST_F(VcRuntimeTest, ASlowInstallerIsLeftRunningAndEndsTheRun) {
  SetRuntimeValue(std::nullopt);
  ServeInstaller(&signers_.listed());
  // argv_echo waits for a file that is never created, so it outlives the 200 ms limit set below.
  env_.Set("ARGV_ECHO_WAIT_FILE", (temp() / "never").string());
  VcRuntimeWaitSettings().installerMs = 200;
  EXPECT_FALSE(EnsureVcRuntime());
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "The installer did not complete in a timely fashion");
  EXPECT_EQ(splash_->Closes(), 1);
  // The installer was left running, perhaps before it wrote its record.
  ASSERT_FALSE(test::WaitForJsonLine(record_, [](const json&) { return true; }, std::chrono::seconds(10)).is_null());
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  const int pid = runs[0]["pid"].get<int>();
  // Signal 0 only tests that the pid exists. The SIGKILL afterwards keeps the process from
  // outliving the test.
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer still runs";
  ::kill(pid, SIGKILL);
}

TEST_F(VcRuntimeTest, AFailedDownloadEndsTheRunAndTheForegroundUpdateStops) {
  SetRuntimeValue(json{{"type", "REG_SZ"}, {"data", "v14.0.0.0"}});
  // Every installer request fails with status 500.
  server_->Script(kInstallerPath, ScriptedResponse{500, {}, ""});
  InstallLauncher("1.0.0.0");
  ServeManifest({{"version", "2.0.0.0"}, {"installer_uri", DownloadUrl("/packages/launcher.zip")}});
  ASSERT_TRUE(FetchUpdateManifest());

  EXPECT_FALSE(CheckLauncherUpdate(false));
  // Four requests for one failed call show that the download is retried before the run gives up.
  EXPECT_EQ(RequestsFor(kInstallerPath), 4u);
  EXPECT_EQ(RequestsFor("/packages/launcher.zip"), 0u) << "nothing more after the window was closed";
  auto boxes = MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "Could not download the VC runtime update\nCannot continue");
  EXPECT_EQ(boxes[0]["type"], 0x10) << "OK with the error icon";
  EXPECT_EQ(splash_->Closes(), 1);
  EXPECT_TRUE(Runs().empty());
}

}  // namespace
}  // namespace ravo
