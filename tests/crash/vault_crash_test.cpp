// Writes to the vault, as the vault tool program makes them, killed at every
// write, flush and rename and at seeded moments.
#include <nlohmann/json.hpp>

#include "crash/crash_fixture.h"
#include "foundation/deployment_settings.h"
#include "foundation/text.h"
#include "foundation/vault.h"
#include "support/spawned_process.h"
#include "support/test_time.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

constexpr int kKept = 4;       // entries the run never touches
constexpr int kReplaced = 5;   // entries the run writes anew
constexpr int kWritten = 12;   // entries the run writes, the first kReplaced of them replacing

class VaultCrashTest : public CrashTest {
 protected:
  VaultCrashTest() { vault_.SetLocation(folder_, Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName)); }

  // The text of entry "w<i>" before ("old") or after ("new") the run.
  static std::string WrittenText(int i, const char* age) { return "value of w" + std::to_string(i) + " " + age; }

  std::optional<std::string> Read(const std::string& key) {
    std::string text;
    if (!vault_.ReadEntry(kVaultContainerName, key, text)) return std::nullopt;
    return text;
  }

  // Writes "w0".."w11" with the tool, ended after `limit` when given; the
  // number of writes it reported done, and whether it was killed.
  std::pair<int, bool> WriteWithTool(std::optional<microseconds> limit) {
    const fs::path tool = BinPath("vault_tool");
    const auto run = RunProgramFor(
        tool, {tool.string(), "write-many", folder_.string(), "w", std::to_string(kWritten), "new"},
        limit.value_or(Limit(std::chrono::seconds(60))));
    int done = 0;
    for (std::size_t at = run.output.find("wrote "); at != std::string::npos; at = run.output.find("wrote ", at + 1)) {
      ++done;
    }
    return {done, run.exitCode == kKilledExitCode};
  }

  const fs::path folder_ = temp() / "vault";
  Vault vault_;
};

// Every entry written before the kill is kept, the one being written is
// either its old or its new text, nothing else changes, and the next write
// works.
TEST_F(VaultCrashTest, EveryEntryIsKept) {
  for (int i = 0; i < kKept; ++i) {
    ASSERT_TRUE(vault_.WriteEntry(kVaultContainerName, "k" + std::to_string(i), "kept " + std::to_string(i)));
  }
  for (int i = 0; i < kReplaced; ++i) {
    ASSERT_TRUE(vault_.WriteEntry(kVaultContainerName, "w" + std::to_string(i), WrittenText(i, "old")));
  }
  Snapshot(folder_);

  int done = 0;
  CrashOperation writes;
  writes.program = "vault_tool";
  writes.restore = [&] { RestoreSnapshot(folder_); };
  writes.run = [&](std::optional<microseconds> limit) {
    bool killed = false;
    std::tie(done, killed) = WriteWithTool(limit);
    return killed;
  };
  writes.checkAfterKill = [&] {
    for (int i = 0; i < kKept; ++i) EXPECT_EQ(Read("k" + std::to_string(i)), "kept " + std::to_string(i));
    for (int i = 0; i < kWritten; ++i) {
      const std::string key = "w" + std::to_string(i);
      const std::optional<std::string> oldText =
          i < kReplaced ? std::optional<std::string>(WrittenText(i, "old")) : std::nullopt;
      const std::string newText = WrittenText(i, "new");
      const std::optional<std::string> text = Read(key);
      if (i < done) {
        EXPECT_EQ(text, newText) << key;
      } else if (i == done) {
        EXPECT_TRUE(text == oldText || text == newText) << key;
      } else {
        EXPECT_EQ(text, oldText) << key;
      }
    }
    EXPECT_FALSE(fs::exists(folder_ / "user.dat.bad")) << "the container was taken as damaged";
  };
  writes.checkFinished = [&] {
    for (int i = 0; i < kKept; ++i) EXPECT_EQ(Read("k" + std::to_string(i)), "kept " + std::to_string(i));
    for (int i = 0; i < kWritten; ++i) EXPECT_EQ(Read("w" + std::to_string(i)), WrittenText(i, "new"));
  };
  const int killed = RunKillSchedule(writes);
  EXPECT_GE(killed, 30);
  RecordProperty("kill_points", killed);
}

// The first write of a machine also creates the vault's key: a kill leaves
// either no key or a whole one, and the vault opens at the next start.
TEST_F(VaultCrashTest, TheFirstWriteLeavesAKeyThatOpens) {
  const fs::path keys = home() / ".config" / "ravo-key-storage";
  int done = 0;
  CrashOperation writes;
  writes.program = "vault_tool";
  writes.restore = [&] {
    fs::remove_all(folder_);
    fs::remove_all(keys);
  };
  writes.run = [&](std::optional<microseconds> limit) {
    bool killed = false;
    std::tie(done, killed) = WriteWithTool(limit);
    return killed;
  };
  writes.checkAfterKill = [&] {
    for (int i = 0; i < kWritten; ++i) {
      const std::string key = "w" + std::to_string(i);
      if (i < done) {
        EXPECT_EQ(Read(key), WrittenText(i, "new")) << key;
      } else if (i > done) {
        EXPECT_EQ(Read(key), std::nullopt) << key;
      }
    }
  };
  writes.checkFinished = [&] {
    for (int i = 0; i < kWritten; ++i) EXPECT_EQ(Read("w" + std::to_string(i)), WrittenText(i, "new"));
  };
  const int killed = RunKillSchedule(writes, {.ops = {"write", "flush", "rename"}, .maxStride = 2, .timedKills = 4});
  EXPECT_GE(killed, 15);
  RecordProperty("kill_points", killed);
}

}  // namespace
}  // namespace ravo::test
