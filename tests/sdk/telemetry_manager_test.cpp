// The telemetry manager: its manager and ticker threads around a
// YorlManagerBase, and the whole layer in processes of its own (the probe
// program against the fake services served by the server program).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_online_services.h"
#include "support/https_server_process.h"
#include "support/main_log_reader.h"
#include "support/spawned_process.h"
#include "support/scoped_category_sink.h"
#include "support/test_machine.h"
#include "support/test_time.h"
#include "yorl/vorda_log.h"
#include "yorl/yorl_start.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeOnlineServices;

// Records what the telemetry manager's threads do to it; its Start can be
// held until the test releases it, and can fail.
class RecordingManager final : public YorlManagerBase {
 public:
  bool Start(const std::string& /*host*/, const std::string& /*appId*/) override {
    ++starts_;
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !holdStart_; });
    return startResult_;
  }
  void Tick() override {
    // Counts the ticking thread once, and its end when it has ended: a
    // thread's own objects are destroyed before anyone's join returns.
    thread_local const TickingThread thread(*this);
    ++ticks_;
    if (shutdowns_.load() > 0) tickedAfterShutdown_ = true;
  }
  void Shutdown() override {
    ++shutdowns_;
    // The ticker is over only once its thread has ended, not when no tick
    // happens to show for a while.
    tickerRunningAtShutdown_ = tickingThreadsEnded_.load() != tickingThreadsBegun_.load();
  }
  void MuteLogging() override {}
  void SendTelemetry(const std::string&, const std::string&) override {}
  void SendTelemetry(int, const std::string&) override {}
  void FlushPending() override {}

  void HoldStart() { holdStart_ = true; }
  void ReleaseStart() {
    {
      std::lock_guard lock(mutex_);
      holdStart_ = false;
    }
    released_.notify_all();
  }
  void FailStart() { startResult_ = false; }
  bool WaitForTicks(int count) {
    return test::WaitUntil([this, count] { return ticks_.load() >= count; }, 30s, 1ms);
  }

  std::atomic<int> starts_{0};
  std::atomic<int> ticks_{0};
  std::atomic<int> shutdowns_{0};
  std::atomic<bool> tickedAfterShutdown_{false};
  std::atomic<bool> tickerRunningAtShutdown_{false};

 private:
  struct TickingThread {
    explicit TickingThread(RecordingManager& m) : manager(m) { ++manager.tickingThreadsBegun_; }
    ~TickingThread() { ++manager.tickingThreadsEnded_; }
    RecordingManager& manager;
  };
  std::atomic<int> tickingThreadsBegun_{0};
  std::atomic<int> tickingThreadsEnded_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool holdStart_ = false;
  bool startResult_ = true;
};

class TelemetryManagerTest : public test::MachineTest {
 protected:
  static YorlWaits Waits(std::chrono::milliseconds startWait = test::Limit(30s)) {
    YorlWaits waits;
    waits.tickPeriod = 1ms;
    waits.startWait = startWait;
    waits.stopWait = test::Limit(30s);
    return waits;
  }
  std::size_t Count(const std::string& level, const std::string& message) const {
    std::size_t n = 0;
    for (const auto& e : test::ReadCategoryLog(sink_.path())) n += e.level == level && e.message == message ? 1 : 0;
    return n;
  }

  std::shared_ptr<RecordingManager> yorl_ = std::make_shared<RecordingManager>();
  test::ScopedCategorySink sink_{kVordaLogCategory, temp() / "logs" / "vorda.log"};
};

TEST_F(TelemetryManagerTest, StopEndsTheTickerBeforeTheManagerShutsDown) {
  TelemetryManager manager(yorl_, Waits());
  ASSERT_TRUE(manager.Start("host", "app"));
  EXPECT_TRUE(manager.Running());
  ASSERT_TRUE(yorl_->WaitForTicks(3));
  manager.Stop();
  EXPECT_EQ(yorl_->shutdowns_.load(), 1);
  EXPECT_FALSE(yorl_->tickerRunningAtShutdown_.load()) << "the ticker's thread had not ended";
  EXPECT_FALSE(yorl_->tickedAfterShutdown_.load());
  EXPECT_FALSE(manager.Running());
  EXPECT_EQ(Count("INFO", "Shutting down TelemetryManager"), 1u);
  manager.Stop();
  EXPECT_EQ(yorl_->shutdowns_.load(), 1) << "a second stop does nothing";
}

// A start that reports later than the wait is refused, yet its thread goes
// on; Stop ends it whether the start finished before Stop or during it.
TEST_F(TelemetryManagerTest, AStartSlowerThanTheWaitStillEndsAtStop) {
  for (const bool releaseDuringStop : {false, true}) {
    SCOPED_TRACE(releaseDuringStop ? "start ends during Stop" : "start ends before Stop");
    auto yorl = std::make_shared<RecordingManager>();
    yorl->HoldStart();
    TelemetryManager manager(yorl, Waits(20ms));
    EXPECT_FALSE(manager.Start("host", "app"));
    std::thread releaser;
    if (releaseDuringStop) {
      releaser = std::thread([yorl, &manager] {
        test::WaitUntil([&manager] { return manager.Stopping(); });
        yorl->ReleaseStart();
      });
    } else {
      yorl->ReleaseStart();
      ASSERT_TRUE(yorl->WaitForTicks(1)) << "the late start runs the ticker";
      EXPECT_TRUE(manager.Running());
    }
    manager.Stop();
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(yorl->shutdowns_.load(), 1);
    EXPECT_FALSE(manager.Running());
  }
  EXPECT_EQ(Count("ERROR", "Could not start thread"), 2u);
}

TEST_F(TelemetryManagerTest, AFailedStartIsLoggedAndLeavesNothingToShutDown) {
  yorl_->FailStart();
  TelemetryManager manager(yorl_, Waits());
  EXPECT_FALSE(manager.Start("host", "app"));
  manager.Stop();
  EXPECT_EQ(yorl_->shutdowns_.load(), 0);
  EXPECT_EQ(yorl_->ticks_.load(), 0);
  EXPECT_EQ(Count("ERROR", "Could not start VORDA"), 1u);
  EXPECT_EQ(Count("ERROR", "Error starting telemetry"), 1u);
}

TEST_F(TelemetryManagerTest, AManagerThreadNeverOutlivesItsManager) {
  {
    TelemetryManager manager(yorl_, Waits());
    ASSERT_TRUE(manager.Start("host", "app"));
    EXPECT_TRUE(manager.Start("host", "app2")) << "it runs";
  }
  EXPECT_EQ(yorl_->starts_.load(), 1) << "one manager thread at a time";
  EXPECT_EQ(yorl_->shutdowns_.load(), 1);
  EXPECT_EQ(Count("WARNING", "Telemetry manager already started"), 1u);
}

// The layer in probe processes, as the start-up sequence starts it with the
// Steam storefront, against the fake services served by the server program.
class TelemetryProcessTest : public test::MachineTest {
 protected:
  TelemetryProcessTest() {
    env_.Set("RAVO_YORL_TICK_MS", "20");
    env_.Set("RAVO_DISCOVERY_HOST", FakeOnlineServices::kDiscoveryHost);
  }
  fs::path dataFolder() const { return home() / ".config" / "RAVO Launcher" / "Steam"; }

  // Serves `script` from now on (the server of an earlier call stops first).
  void Serve(const json& script) {
    server_.reset();
    server_ = std::make_unique<test::HttpsServerProcess>(temp() / ("server" + std::to_string(++servers_)), script.dump());
    env_.Set("RAVO_EXTRA_CA_FILE", server_->CaFile().string());
    env_.Set("RAVO_CONNECT_TO", server_->ConnectTo(std::string(FakeOnlineServices::kDiscoveryHost) + "," +
                                                   FakeOnlineServices::kServicesHost));
  }
  // The probe's step that waits until telemetry is ready.
  static std::string ReadyStep() { return "ready=" + Millis(30s); }
  // Runs the probe with `steps`; its exit code.
  int Probe(std::vector<std::string> steps) {
    const auto probe = test::BinPath("yorl_probe");
    steps.insert(steps.begin(), probe.string());
    const test::RunResult run = test::RunProgram(probe, steps, {}, 120);
    EXPECT_EQ(run.output, "started\n");
    return run.exitCode;
  }
  // A probe step's wait limit in milliseconds, stretched as every test limit.
  static std::string Millis(std::chrono::milliseconds base) { return std::to_string(test::LimitMilliseconds(base)); }
  // A queue with retries that no rule flushes before the shutdown does.
  static json ScriptFlushedOnlyAtShutdown() { return FakeOnlineServices::ServerScript({{"flushRetries", 1}}); }
  // The messages of "vorda.log" at `level`.
  std::vector<std::string> Lines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const auto& entry : test::ReadCategoryLog(dataFolder() / "vorda.log")) {
      if (entry.level == level) lines.push_back(entry.message);
    }
    return lines;
  }
  // The events of every batch the server now running received.
  std::vector<json> PostedEvents() const { return FakeOnlineServices::PostedEventsInLog(server_->RequestLog()); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& entry : test::ReadCategoryLog(dataFolder() / "vorda.log")) messages.push_back(entry.message);
    return messages;
  }

  std::unique_ptr<test::HttpsServerProcess> server_;
  int servers_ = 0;
};

// The queue keeps an event that its endpoint refused in the storefront's
// file; the next run posts it with its first number and time, once.
TEST_F(TelemetryProcessTest, AnEventRefusedInOneRunIsPostedByTheNextExactlyOnce) {
  json failing = ScriptFlushedOnlyAtShutdown();
  failing["routes"][FakeOnlineServices::kTelemetryEventsPath] = json::array({{{"status", 500}}});
  Serve(failing);
  ASSERT_EQ(Probe({"start=Steam", R"(send=52:{"url":"https://x/p.zip"})", ReadyStep(), "stop"}), 0);
  const std::vector<json> refused = PostedEvents();
  ASSERT_FALSE(refused.empty()) << "the event was offered to the failing endpoint";
  const json kept = json::parse(test::ReadFile(dataFolder() / "GuaranteedTelemetry.json"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["eventName"], "patcher:download_failed");
  EXPECT_EQ(kept[0]["sequenceNumber"], 1);

  Serve(FakeOnlineServices::ServerScript());
  // The kept event goes out as the queue is configured; the stop would not wait for it.
  ASSERT_EQ(Probe({"start=Steam", ReadyStep(), "settled=" + Millis(30s), "stop"}), 0);
  const std::vector<json> posted = PostedEvents();
  ASSERT_EQ(posted.size(), 1u) << "posted once";
  EXPECT_EQ(posted[0]["eventId"], "download-failed");
  EXPECT_EQ(posted[0]["sequenceNumber"], 1);
  EXPECT_EQ(posted[0]["occurredOn"], kept[0]["occurredOn"]);
  EXPECT_EQ(posted[0]["eventData"], json({{"url", "https://x/p.zip"}}));
  EXPECT_EQ(test::ReadFile(dataFolder() / "GuaranteedTelemetry.json"), "[]");
}

// Stop runs the manager's shutdown after the ticker and mutes the library:
// an SDK line after it never reaches "vorda.log"; the manager's own lines do.
TEST_F(TelemetryProcessTest, StopShutsTheLayerDownInOrderAndMutesTheLibrary) {
  Serve(ScriptFlushedOnlyAtShutdown());
  ASSERT_EQ(Probe({"start=Steam", ReadyStep(), "send=50", "stop", "log=16:after the stop", "send=51"}), 0);
  EXPECT_EQ(PostedEvents().size(), 1u) << "the stop flushed the queue";
  const auto messages = Messages();
  const auto at = [&messages](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
  };
  const auto shuttingDown = at("Shutting down TelemetryManager");
  const auto completed = at("Shutdown process completed");
  ASSERT_LT(shuttingDown, completed);
  EXPECT_LT(completed, at("Telemetry event 51 dropped: the online services are shutting down"));
  EXPECT_EQ(at("YORL : after the stop"), static_cast<std::ptrdiff_t>(messages.size()));
}

// A process that ends while the layer runs, without the explicit stop: the
// exit-time teardown shuts the layer down before the library's tables go,
// so the event is posted and nothing fails on the way out (the sdk label
// also runs this under both sanitizers, whose findings change the exit code).
TEST_F(TelemetryProcessTest, AProcessEndingWithoutStopShutsTheLayerDownFirst) {
  Serve(ScriptFlushedOnlyAtShutdown());
  ASSERT_EQ(Probe({"start=Steam", ReadyStep(), "send=50"}), 0);
  EXPECT_EQ(PostedEvents().size(), 1u) << "the exit flushed the queue";
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{});
  EXPECT_EQ(Lines("CRITICAL"), std::vector<std::string>{});
  const auto messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Shutdown process completed"), messages.end());
}

// An events endpoint that never answers a flush already under way at the
// stop: the stop does not wait for it (no flush time-out), says so, and
// the event stays in the file for the next run.
TEST_F(TelemetryProcessTest, AStalledFlushUnderWayDoesNotHoldTheStop) {
  json stalled = FakeOnlineServices::ServerScript();  // its queue flushes one event by itself
  stalled["routes"][FakeOnlineServices::kTelemetryEventsPath] = json::array({{{"delay_ms", 3'600'000}}});
  Serve(stalled);
  ASSERT_EQ(Probe({"start=Steam", ReadyStep(), "send=50", "flushing=" + Millis(30s), "stop"}), 0);
  const auto warnings = Lines("WARNING");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Flushing already in progress"), 1);
  EXPECT_EQ(Lines("ERROR"), std::vector<std::string>{}) << "no flush time-out";
  const json kept = json::parse(test::ReadFile(dataFolder() / "GuaranteedTelemetry.json"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["eventName"], "patcher:launcher_installed");
}

}  // namespace
}  // namespace ravo
