#include "yorl/telemetry_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process_facts.h"
#include "platform/unicode.h"
#include "support/fake_crash_agent.h"
#include "support/main_log_reader.h"
#include "support/scoped_category_sink.h"
#include "support/spawned_process.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "yorl/vorda_log.h"

namespace ravo::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAgentClass = "KXAGENT64CLSLAUNCHERWIN";

// The recorded payload as "<seconds hex> <code hex>", each 4 bytes little-endian.
std::string Fields(const json& report) {
  const std::string hex = report.value("hex", "");
  return hex.size() == 16 ? hex.substr(0, 8) + " " + hex.substr(8) : "size " + std::to_string(hex.size() / 2);
}

// The distinct reports, sorted. A send that misses its 1 ms on a busy
// machine is queued and sent again, while the agent may still take the first
// one late: it can hear a report twice and out of order.
std::vector<std::string> DistinctFields(const std::vector<json>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(Fields(r));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class TelemetryInterfaceTest : public test::MachineTest {
 protected:
  TelemetryInterfaceTest() : savedDrm_(DrmStartOption()), sink_(kVordaLogCategory, temp() / "logs" / "vorda.log") {
    SetDrmStartOption("Steam");
  }
  ~TelemetryInterfaceTest() override { SetDrmStartOption(savedDrm_); }

  // Each agent keeps its record in a folder of its own.
  std::unique_ptr<test::FakeCrashAgent> StartAgent(std::chrono::milliseconds appearAfter = 0ms) {
    return std::make_unique<test::FakeCrashAgent>(temp() / ("agent" + std::to_string(++agents_)), kAgentClass,
                                                  "RAVO Crash Agent Tarvi - Steam", appearAfter);
  }
  std::size_t QueuedLines() const {
    std::size_t n = 0;
    for (const auto& e : test::ReadCategoryLog(sink_.path())) {
      if (e.level == "WARNING" && e.message == "Message queued" && e.source == "telemetry_interface.cpp") ++n;
    }
    return n;
  }

  std::string savedDrm_;
  test::ScopedCategorySink sink_;
  int agents_ = 0;
};

TEST(CrashAgentPayloadTest, EncodesSecondsAndCodeAndNamesTheWindowByDrm) {
  EXPECT_EQ(MakeReportPayload(3, 51), (ReportPayload{3, 0, 0, 0, 0x33, 0, 0, 0}));
  EXPECT_EQ(MakeReportPayload(0x01020304, 0xA0B0C0D0), (ReportPayload{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_EQ(platform::ToUtf8(CrashAgentWindowTitle("Steam")), "RAVO Crash Agent Tarvi - Steam");
  EXPECT_EQ(platform::ToUtf8(CrashAgentWindowTitle("")), "RAVO Crash Agent Tarvi - ");
  EXPECT_EQ(platform::ToUtf8(CrashAgentWindowTitle("Tarvi Launcher")), "RAVO Crash Agent Tarvi - Tarvi Launcher");
}

TEST_F(TelemetryInterfaceTest, EachReportBringsEightBytesWithSecondsSinceTheFirst) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForWindow());
  auto now = std::chrono::steady_clock::time_point(100h);
  const auto first = now;
  {
    CrashAgentNotifier notifier({.period = 1h, .clock = [&] { return now; }});
    notifier.Report(50);
    now = first + 3s;
    notifier.Report(51);
    now = first + 90700ms;
    notifier.Report(52);
  }
  // The last pass has delivered every report by now.
  const auto reports = agent->WaitForReports(3);
  EXPECT_EQ(DistinctFields(reports),
            (std::vector<std::string>{"00000000 32000000", "03000000 33000000", "5a000000 34000000"}));
  for (const auto& r : reports) {
    EXPECT_EQ(r.value("tag", 0u), kCrashAgentCopyDataId);
    EXPECT_EQ(r.value("size", 0u), 8u);
    EXPECT_EQ(r.value("wparam", 1u), 0u);
  }
}

TEST_F(TelemetryInterfaceTest, ReportsQueuedWithoutAnAgentArriveOldestFirstOnceItStarts) {
  CrashAgentNotifier notifier({.period = 50ms});
  for (std::uint32_t code : {50u, 51u, 52u}) notifier.Report(code);
  EXPECT_EQ(QueuedLines(), 3u);
  auto agent = StartAgent();
  const auto reports = agent->WaitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(Fields(reports[0]).substr(9), "32000000");
  EXPECT_EQ(Fields(reports[1]).substr(9), "33000000");
  EXPECT_EQ(Fields(reports[2]).substr(9), "34000000");
  notifier.Report(53);  // the window is known now
  EXPECT_EQ(agent->WaitForReports(4).size(), 4u);
}

// The window appears between two lookups of one pass: the first queued report
// finds none, the next would find it. Nothing may overtake the oldest report,
// whichever pass delivers them.
TEST_F(TelemetryInterfaceTest, AWindowThatAppearsDuringAPassKeepsTheQueuesOrder) {
  auto agent = StartAgent();
  const platform::HWND window = agent->WaitForWindow();
  ASSERT_NE(window, nullptr);
  // Until armed, the agent is not there; the first lookup after arming still
  // finds nothing, and every later one finds the window.
  std::atomic<bool> armed{false};
  std::atomic<int> missesLeft{1};
  ReportRetryOptions options{.period = 50ms};
  options.findWindow = [&]() -> platform::HWND {
    if (!armed || missesLeft.fetch_sub(1) > 0) return nullptr;
    return window;
  };
  CrashAgentNotifier notifier(options);
  for (std::uint32_t code : {50u, 51u, 52u}) notifier.Report(code);
  EXPECT_EQ(QueuedLines(), 3u);
  armed = true;
  const auto reports = agent->WaitForReports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(Fields(reports[0]).substr(9), "32000000");
  EXPECT_EQ(Fields(reports[1]).substr(9), "33000000");
  EXPECT_EQ(Fields(reports[2]).substr(9), "34000000");
}

TEST_F(TelemetryInterfaceTest, AHungAgentDoesNotHoldTheReporter) {
  // The agent's hung threshold (5 s), stretched with the bound below.
  const auto hungThreshold = test::Limit(5s);
  env_.Set("RAVO_HUNG_THRESHOLD_MS", std::to_string(hungThreshold.count()));
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForWindow());
  CrashAgentNotifier notifier({.period = 50ms});
  notifier.Report(50);
  ASSERT_EQ(agent->WaitForReports(1).size(), 1u);
  agent->StopPumping();
  // Not hung yet (that takes the threshold): the send must still give up
  // after its 1 ms instead of waiting for the agent.
  const auto queuedBefore = QueuedLines();
  const auto start = std::chrono::steady_clock::now();
  notifier.Report(51);
  EXPECT_LT(std::chrono::steady_clock::now() - start, hungThreshold / 2);
  EXPECT_EQ(QueuedLines(), queuedBefore + 1);
  agent->Kill();  // a pass waiting for the agent then ends at once
}

// The last pass happens when the notifier ends, with or without a retry thread.
TEST_F(TelemetryInterfaceTest, EndingTheNotifierMakesALastPass) {
  for (bool threadStarts : {true, false}) {
    SCOPED_TRACE(threadStarts ? "with a retry thread" : "without a retry thread");
    auto agent = StartAgent(200ms);
    {
      ReportRetryOptions options{.period = 1h};
      if (!threadStarts) {
        options.startThread = [](std::function<void()>) -> std::thread {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
      }
      CrashAgentNotifier notifier(options);
      notifier.Report(52);
      ASSERT_TRUE(agent->WaitForWindow());
      EXPECT_TRUE(agent->Reports().empty());
    }
    const auto reports = agent->WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Fields(reports[0]), "00000000 34000000");
    agent->Quit();
  }
}

// The process-wide notifier, which SendTelemetry announces every event to,
// lasts until the process exits; so it runs in a process of its own. Exit
// joins its retry thread after a last pass: a report queued before the agent
// appears still arrives when the process ends at once.
TEST_F(TelemetryInterfaceTest, SentEventsReachTheAgentByTheLastPassAtExit) {
  auto agent = StartAgent(300ms);
  const auto probe = test::BinPath("yorl_probe");
  auto result = test::RunProgram(probe, {probe.string(), "drm=Steam", "send=50",
                                         "await-agent=" + std::to_string(test::LimitMilliseconds(10s)), "send=51"});
  EXPECT_EQ(result.exitCode, 0);
  // 51 goes at once once the window exists; 50 waits in the queue for the
  // last pass (or a retry, should the exit take longer than a period).
  const auto reports = agent->WaitForReports(2);
  const auto fields = DistinctFields(reports);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], "00000000 32000000");
  EXPECT_EQ(fields[1].substr(9), "33000000");
  for (const auto& r : reports) EXPECT_EQ(r.value("tag", 0u), kCrashAgentCopyDataId);
}

}  // namespace
}  // namespace ravo::launcher
