// The launcher watcher of a run, across real processes: the fake launcher
// asks for its update and exits; the program (the restart probe, running the
// watcher as the main sequence does) starts "restart <pid> -- <args>", closes
// its window and ends; the restart-mode copy starts it again.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_launcher.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class LauncherWatchTest : public test::MachineTest {};

std::vector<json> ReadLines(const fs::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) lines.push_back(json::parse(text));
  return lines;
}

TEST_F(LauncherWatchTest, PendingUpdateRestartsTheProgramThroughRestartModeAndCloses) {
  auto launcher = std::make_unique<test::FakeLauncher>(temp() / "launcher", json::object(),
                                                       std::vector<std::string>{"Steam", "480"});
  const auto record = temp() / "probe.jsonl";
  env_.Set("RAVO_RESTART_PROBE_RECORD", record.string());
  test::WriteFile(record.string() + ".watch", std::to_string(launcher->pid()));
  const std::vector<std::string> args{"Steam", "480", "--", "-x", "a b"};
  std::vector<std::string> argv{test::BinPath("restart_probe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::SpawnedProcess program(test::BinPath("restart_probe"), argv);

  ASSERT_TRUE(test::WaitForProcessHandle(program.pid(), launcher->pid()));
  EXPECT_TRUE(ReadLines(record).size() <= 1u);  // the watcher waits while the launcher runs
  PostMessageW(launcher->Window(), test::kFakeLauncherExit, 0, 0);
  EXPECT_EQ(program.Wait(), 0);  // the watcher closed the window, so the program ended

  std::vector<json> lines;
  test::WaitUntil([&] { return (lines = ReadLines(record)).size() >= 4; });
  json watchDone, copy, restarted;
  for (const auto& l : lines) {
    if (l["event"] == "watch_done") watchDone = l;
    if (l["event"] == "restart_mode") copy = l;
    if (l["event"] == "start" && l["pid"] != program.pid()) restarted = l;
  }
  ASSERT_FALSE(watchDone.is_null());
  ASSERT_FALSE(copy.is_null());
  std::vector<std::string> expected{"restart", std::to_string(program.pid()), "--"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(copy["argv"], json(expected));
  ASSERT_FALSE(restarted.is_null());
  EXPECT_EQ(restarted["argv"], json(args));
}

}  // namespace
}  // namespace ravo
