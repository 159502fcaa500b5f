// Game mode: which launch option a descriptor gives on which machine, how
// its executable is found and started, the store of a start, and the
// minimal window that asks when there is a choice. Games are real programs
// (the argument-echo tool under the game's name) started in the test's folder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "patcher/game_mode.h"
#include "patcher/launch_args.h"
#include "patcher/minimal_window.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GameModeTest : public test::MachineTest {
 protected:
  GameModeTest() {
    for (const char* name : {"STEAMAPPID", "SteamDeck"}) env_.Set(name, std::nullopt);
    env_.Set("ARGV_ECHO_OUT", (temp() / "starts.jsonl").string());
    previousFolder_ = fs::current_path();
    EnterGameFolder("games");
    SetPatcherPlatform("Steam");
    WriteLaunchArgs(u"p.exe Steam 480 1 -- -saved");
  }
  ~GameModeTest() override {
    fs::current_path(previousFolder_);
    SetPatcherPlatform("");
    GameModeOnSteamDeck = false;
  }

  // Makes `<base>/Game` the current folder.
  void EnterGameFolder(const std::string& base) {
    game_ = temp() / base / "Game";
    fs::create_directories(game_);
    fs::current_path(game_);
  }

  // A game program at `relative` (from the current folder).
  void InstallGame(const fs::path& relative) {
    fs::create_directories((game_ / relative).parent_path());
    fs::copy_file(test::BinPath("argv_echo"), game_ / relative, fs::copy_options::overwrite_existing);
  }

  // The start record of the program at `path`, waiting for it a while.
  json StartOf(const fs::path& path) {
    return test::WaitForJsonLine(
        temp() / "starts.jsonl", [&](const json& r) { return r["argv"][0] == path.string(); }, std::chrono::seconds(20));
  }

  LaunchOptionChooser Answer(int index) {
    return [this, index](const std::vector<std::string>& titles) {
      asked_ = titles;
      return index;
    };
  }

  fs::path game_;
  fs::path previousFolder_;
  std::optional<std::vector<std::string>> asked_;
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

json Descriptor(const json& launchOptions, const json& ids = json::array({json{{"The Game", "480"}}})) {
  return json::array({json{{"drm", "Steam"}, {"ids", ids}, {"launchOptions", launchOptions}}});
}

TEST_F(GameModeTest, ChoosesTheLaunchOptionThatFitsTheMachine) {
  const json any = {{"title", "Play"}, {"relativePath", "bin\\any.exe"}};
  const json deck = {{"title", "Deck"}, {"relativePath", "bin\\deck.exe"}};
  const json x86 = {{"title", "32-bit"}, {"relativePath", "bin\\x86.exe"}};
  const json x64 = {{"title", "64-bit"}, {"relativePath", "bin\\x64.exe"}};
  const json x64b = {{"relativePath", "bin\\x64b.exe"}};  // no title: shown by its path
  struct Case {
    const char* name;
    bool steamDeck;
    bool wow64;
    json launchOptions;
    int answer;
    bool matched;
    std::optional<std::vector<std::string>> asked;
    const char* started;  // the program started, or null
  } cases[] = {
      {"one option elsewhere", false, true, {{{"any", {any}}}}, 0, true, std::nullopt, "bin/any.exe"},
      {"only 'any' on a Deck", true, true, {{{"any", {any}}}}, 0, false, std::nullopt, nullptr},
      {"only 'steamdeck' elsewhere", false, true, {{{"steamdeck", {deck}}}}, 0, false, std::nullopt, nullptr},
      {"'steamdeck' on a Deck", true, true, {{{"any", {any}}, {"steamdeck", {deck}}}}, 0, true, std::nullopt,
       "bin/deck.exe"},
      {"x86 and x64 on 64-bit Windows", false, true, {{{"x86", {x86}}, {"x64", {x64}}}}, 1, true,
       std::vector<std::string>{"32-bit", "64-bit"}, "bin/x64.exe"},
      {"x86 and x64 on 32-bit Windows", false, false, {{{"x86", {x86}}, {"x64", {x64}}}}, 1, true, std::nullopt,
       "bin/x86.exe"},
      {"several x64 entries, one untitled", false, true, {{{"x86", {x86}}}, {{"x64", {x64, x64b}}}}, 2, true,
       std::vector<std::string>{"32-bit", "64-bit", "bin\\x64b.exe"}, "bin/x64b.exe"},
      {"'any' and 'x86' elsewhere", false, true, {{{"any", {any}}, {"x86", {x86}}}}, 0, true, std::nullopt, nullptr},
      {"window closed", false, true, {{{"any", {any, x64}}}}, -1, true, std::vector<std::string>{"Play", "64-bit"},
       nullptr},
      {"index past the titles", false, true, {{{"any", {any, x64}}}}, 2, true,
       std::vector<std::string>{"Play", "64-bit"}, nullptr},
      {"first group's programs missing", false, true, {{{"any", {{{"relativePath", "bin\\gone.exe"}}}}}}, 0, false,
       std::nullopt, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnterGameFolder("case" + std::to_string(i++));
    for (const char* program : {"bin/any.exe", "bin/deck.exe", "bin/x86.exe", "bin/x64.exe", "bin/x64b.exe"}) {
      InstallGame(program);
    }
    WriteMachineFacts(json({{"windows", {{"wow64", c.wow64}}}}).dump());
    GameModeOnSteamDeck = c.steamDeck;
    asked_.reset();
    LaunchOptionOutcome outcome = FindLaunchOption(Descriptor(c.launchOptions), {"480", "Steam"}, Answer(c.answer));
    EXPECT_EQ(outcome.matched, c.matched);
    EXPECT_EQ(outcome.started, c.started != nullptr);
    EXPECT_EQ(asked_, c.asked);
    if (c.started) {
      json start = StartOf(game_ / c.started);
      ASSERT_FALSE(start.is_null());
      EXPECT_EQ(start["argv"], json({(game_ / c.started).string(), "-saved"}));
      EXPECT_EQ(start["cwd"], (game_ / c.started).parent_path().string());
    }
  }
}

TEST_F(GameModeTest, ADescriptorMatchesOnlyItsStoreAndAppIdAsText) {
  InstallGame("bin/any.exe");
  const json options = {{{"any", {{{"relativePath", "bin\\any.exe"}}}}}};
  struct Case {
    const char* name;
    json descriptors;
    bool matched;
  } cases[] = {
      {"title mapped to the id", Descriptor(options), true},
      {"plain id", Descriptor(options, {"12", "480"}), true},
      {"id as a number", Descriptor(options, json::array({json{{"The Game", 480}}, 480})), false},
      {"other id", Descriptor(options, {"481"}), false},
      {"no ids", Descriptor(options, json::array()), false},
      {"other store", json::array({json{{"drm", "Epic"}, {"ids", {"480"}}, {"launchOptions", options}}}), false},
      {"no launch options", Descriptor(json::array()), false},
      {"a later descriptor", json::array({Descriptor(options, {"1"})[0], Descriptor(options)[0]}), true},
      {"not a list", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindLaunchOption(c.descriptors, {"480", "Steam"}, Answer(0)).matched, c.matched);
  }
  // Each match started the game once; wait for them before the folder goes.
  EXPECT_EQ(test::WaitForJsonLines(temp() / "starts.jsonl", 3).size(), 3u);
}

TEST_F(GameModeTest, FindsTheProgramByDroppingLeadingFoldersAndRefusesPathsThatLeaveTheGame) {
  // The current folder is "Game", which is also the first folder of the path.
  InstallGame("bin/game.exe");
  EXPECT_EQ(ResolveRelativePath(false, "Game\\bin\\game.exe"), game_ / "bin" / "game.exe");
  // A single try (Steam Deck) finds it only through the parent folder.
  EXPECT_EQ(ResolveRelativePath(true, "Game\\bin\\game.exe"), game_.parent_path() / "Game" / "bin" / "game.exe");
  EXPECT_EQ(ResolveRelativePath(true, "Other\\bin\\game.exe"), fs::path());
  EXPECT_EQ(ResolveRelativePath(false, "Other\\bin\\game.exe"), game_ / "bin" / "game.exe");
  InstallGame("top.exe");
  EXPECT_EQ(ResolveRelativePath(false, "x\\y\\top.exe"), game_ / "top.exe") << "the bare name is tried last";
  EXPECT_EQ(ResolveRelativePath(false, "bin\\missing.exe"), fs::path());

  // Paths that could name any program of the machine are refused outright.
  test::WriteFile(temp() / "outside.exe", "");
  for (const char* hostile : {"..\\..\\outside.exe", "bin\\..\\..\\..\\outside.exe", "/bin/sh", "\\bin\\sh",
                              "C:\\Windows\\notepad.exe", "../../outside.exe"}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(ResolveRelativePath(false, hostile), fs::path());
  }
  EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Launch option path refused").size(), 6u);
  // A name that merely starts with two dots is an ordinary name.
  InstallGame("..game.exe");
  EXPECT_EQ(ResolveRelativePath(false, "..game.exe"), game_ / "..game.exe");

  struct Strip {
    const char* path;
    const char* rest;
  } strips[] = {{"a/b/c.exe", "b/c.exe"}, {"a/c.exe", "c.exe"}, {"c.exe", ""}, {"/c.exe", ""}};
  for (const auto& s : strips) EXPECT_EQ(StripFirstComponent(s.path), fs::path(s.rest)) << s.path;
}

TEST_F(GameModeTest, ExtraArgumentsGoInFrontAndOnlyWhatFollowsTheFirstDoubleDashIsPassed) {
  InstallGame("game.exe");
  struct Case {
    const char16_t* saved;
    const char* extra;
    std::vector<std::string> argv;
  } cases[] = {
      {u"p.exe Steam 480 1 -- -saved", "-dx11", {"-saved"}},  // the extra arguments go with the prefix
      {u"p.exe -a -- -b -- -c --update-url=https://x/m.json", nullptr, {"-b", "--", "-c"}},
      {u"p.exe -a -b", "-dx11 \"two words\"", {"-dx11", "two words", "-a", "-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.saved));
    WriteLaunchArgs(c.saved);
    fs::remove(temp() / "starts.jsonl");
    json entry = {{"relativePath", "game.exe"}};
    if (c.extra) entry["extraArgs"] = c.extra;
    // A single entry is started without asking.
    EXPECT_TRUE(FindLaunchOption(Descriptor({{{"any", {entry}}}}), {"480", "Steam"}, Answer(-1)).started);
    json start = StartOf(game_ / "game.exe");
    ASSERT_FALSE(start.is_null());
    std::vector<std::string> argv(start["argv"].begin() + 1, start["argv"].end());
    EXPECT_EQ(argv, c.argv);
  }
}

TEST_F(GameModeTest, TheStoreComesFromTheAppIdOrTheEpicArgument) {
  struct Case {
    std::optional<std::string> steamAppId;
    std::vector<platform::WString> args;
    std::string appId, store;
  } cases[] = {
      {"480", {u"p", u"-epicapp=Fig"}, "480", "Steam"},
      {"480 -x", {u"p", u"-epicapp=Fig"}, "Fig", "Epic"},  // an app id that is no number is refused
      {"", {u"p", u"x", u"-AUTH -epicapp=Fig,x"}, "Fig,x", "Epic"},
      {std::nullopt, {u"-epicapp=Fig", u"y"}, "", ""},      // the program's own name does not count
      {std::nullopt, {u"p"}, "", ""},
  };
  for (const auto& c : cases) {
    env_.Set("STEAMAPPID", c.steamAppId);
    StoreInfo store = DetectStore(c.args);
    EXPECT_EQ(store.AppId, c.appId);
    EXPECT_EQ(store.StoreName, c.store);
  }
}

TEST_F(GameModeTest, ALaunchOptionsFileReplacesTheListOnlyWhenItParses) {
  json list = {"configured"};
  LoadLaunchOptions(game_, list);
  EXPECT_EQ(list, json({"configured"})) << "no file";
  test::WriteFile(game_ / "launch_options.json", "[{\"drm\": ");
  LoadLaunchOptions(game_, list);
  EXPECT_EQ(list, json({"configured"})) << "not JSON";
  test::WriteFile(game_ / "launch_options.json", "{}");
  LoadLaunchOptions(game_, list);
  EXPECT_EQ(list, json::object()) << "parses: replaces, useful or not";
}

TEST_F(GameModeTest, RunGameModeStartsTheGameOrLogsTheCancelOrReportsAnUnknownGame) {
  env_.Set("STEAMAPPID", "480");
  InstallGame("bin/a.exe");
  InstallGame("bin/b.exe");
  test::WriteFile(game_ / "launch_options.json",
                  Descriptor({{{"any", {{{"title", "A"}, {"relativePath", "bin\\a.exe"}},
                                        {{"title", "B"}, {"relativePath", "bin\\b.exe"}}}}}})
                      .dump());
  RunGameMode(false, Answer(1));
  EXPECT_FALSE(StartOf(game_ / "bin" / "b.exe").is_null());
  RunGameMode(false, Answer(-1));
  auto messages = test::MainLogMessagesContaining(log_.path(), "");
  EXPECT_THAT(messages, Contains("Game should be running"));
  EXPECT_THAT(messages, Contains("User cancelled minimal UI"));
  // On a Steam Deck a game without a descriptor is reported.
  RunGameMode(true, Answer(0));
  EXPECT_THAT(test::MainLogMessagesContaining(log_.path(), ""), Contains("Error: Unknown Tidewell game"));
}

// The minimal window runs its loop on its own thread, as it does on the
// update-check thread; the test acts on it from outside like a user would.
class MinimalWindowTest : public test::MachineTest {
 protected:
  // Runs the loop for `titles` on a thread of its own and, once the window
  // is up, `act` on it; the loop's result.
  int Run(const std::vector<std::string>& titles, const std::function<void(platform::HWND)>& act) {
    int result = -2;
    std::atomic<platform::DWORD> loopThread{0};
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      loopThread = platform::GetCurrentThreadId();
      result = RunMinimalUiLoop(titles);
      ended = true;
    });
    // The window is found as soon as it exists; its buttons follow. Act only
    // once all of them are there.
    platform::HWND window = nullptr;
    test::WaitUntil([&] {
      if (window == nullptr) window = platform::FindWindowW(u"ravotidewell", nullptr);
      return window != nullptr && Buttons(window).size() == titles.size() + 1;
    });
    if (window != nullptr) {
      act(window);
      // A failed assertion inside `act` must not leave the loop running for ever.
      if (HasFatalFailure()) platform::PostMessageW(window, platform::WM_CLOSE, 0, 0);
    } else {
      // Nor a window that cannot be found: the loop is ended through its thread.
      ADD_FAILURE() << "the window was not found";
      test::WaitUntil([&] {
        return ended || platform::PostThreadMessageW(loopThread, platform::WM_QUIT, 0, 0) != 0;
      });
    }
    loop.join();
    return result;
  }

  static std::vector<platform::HWND> Buttons(platform::HWND window) {
    std::vector<platform::HWND> buttons;
    for (platform::HWND b = nullptr; (b = platform::FindWindowExW(window, b, u"Button", nullptr)) != nullptr;) {
      buttons.push_back(b);
    }
    return buttons;
  }

  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

TEST_F(MinimalWindowTest, PlayGivesTheCheckedTitleAndTheCloseBoxGivesNone) {
  const std::vector<std::string> titles = {"DirectX 11", "DirectX 12", "Vulkan"};
  std::vector<std::string> labels;
  platform::RECT outer;
  int played = Run(titles, [&](platform::HWND window) {
    platform::GetWindowRect(window, &outer);
    auto buttons = Buttons(window);
    ASSERT_EQ(buttons.size(), 4u);
    for (auto b : buttons) labels.push_back(Utf16ToUtf8(platform::GetWindowTextW(b)));
    EXPECT_EQ(platform::SendMessageW(buttons[0], platform::BM_GETCHECK, 0, 0), 1) << "the first is checked";
    platform::SendMessageW(buttons[2], platform::BM_CLICK, 0, 0);
    EXPECT_EQ(platform::SendMessageW(buttons[0], platform::BM_GETCHECK, 0, 0), 0) << "one radio button at a time";
    platform::SendMessageW(buttons[3], platform::BM_CLICK, 0, 0);
  });
  EXPECT_EQ(played, 2);
  EXPECT_THAT(labels, ElementsAre("DirectX 11", "DirectX 12", "Vulkan", "Play"));
  EXPECT_EQ(outer.right - outer.left, 400);
  EXPECT_EQ(outer.bottom - outer.top, 184);

  EXPECT_EQ(Run(titles, [](platform::HWND window) { platform::PostMessageW(window, platform::WM_CLOSE, 0, 0); }), -1);
  // Enter submits as Play does.
  EXPECT_EQ(Run({"A", "B"}, [](platform::HWND window) { platform::PostMessageW(window, platform::WM_KEYUP, 0x0D, 0); }),
            0);
  EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Message loop exited, cleaning up").size(), 3u);
}

TEST(MinimalWindowLayoutTest, ScalesWithTheScreen) {
  MinimalUiLayout at96 = LayOutMinimalUi(3, 96, 96);
  EXPECT_EQ(at96.width, 400);
  EXPECT_EQ(at96.height, 184);
  EXPECT_EQ(at96.play.top, 142);
  EXPECT_EQ(at96.play.left, 235);
  EXPECT_EQ(at96.choices[2].top, 94);
  EXPECT_EQ(at96.choices[2].right - at96.choices[2].left, 370);
  MinimalUiLayout at144 = LayOutMinimalUi(3, 144, 144);
  EXPECT_EQ(at144.width, 600);
  EXPECT_EQ(at144.height, 276);
  EXPECT_EQ(at144.play.top, 213);
  EXPECT_EQ(at144.closeBox.left, 558);
  EXPECT_EQ(at144.closeBox.bottom, 42);
  EXPECT_EQ(LayOutMinimalUi(1, 120, 120).height, 150);
}

}  // namespace
}  // namespace ravo
