// Game mode: where the launcher cannot run (a Steam Deck, or too old a
// Windows), the program starts the game itself. The game is identified by
// its store app id and looked up in the launch descriptors (the app
// configuration's "legacyConfig", or "launch_options.json" in the current
// folder); the launch option that fits the machine is started, through the
// minimal window when there is a choice. Without a fitting descriptor a
// launcher found near the program is started, or on a Steam Deck the game is
// reported as unknown. Runs once, on the thread that enters it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.h"

namespace ravo {

struct StoreInfo {
  std::string AppId;      // UTF-8
  std::string StoreName;  // "Steam", "Epic" or empty
};

// Asks the user to pick one of `titles` (UTF-8): the chosen index, -1 when
// the window was closed. RunMinimalUiLoop is the program's chooser.
using LaunchOptionChooser = std::function<int(const std::vector<std::string>& titles)>;

// Set from RunGameMode's argument: the "steamdeck" launch-option groups are
// used, and only they.
extern std::atomic<bool> GameModeOnSteamDeck;

// The whole of game mode, with the minimal window as the chooser; the
// outcome is logged ("Game should be running", "User cancelled minimal UI").
void RunGameMode(bool steamDeck);
void RunGameMode(bool steamDeck, const LaunchOptionChooser& chooser);

// The store of the split command line `args` (element 0 the program): Steam
// when "STEAMAPPID" holds an app id (digits only), else Epic with the text
// after "-epicapp=" of the first argument holding it, else nothing.
StoreInfo DetectStore(const std::vector<platform::WString>& args);

// Replaces `descriptors` with the content of `folder`/"launch_options.json"
// when that is a regular file that parses as JSON; otherwise leaves it.
void LoadLaunchOptions(const std::filesystem::path& folder, nlohmann::json& descriptors);

// The first descriptor that matches `store` and offers a launch option whose
// executable exists decides: `matched` false when there is none; `started`
// when a game process was started (with `chooser` asked where needed).
struct LaunchOptionOutcome {
  bool matched = false;
  bool started = false;
};
LaunchOptionOutcome FindLaunchOption(const nlohmann::json& descriptors, const StoreInfo& store,
                                     const LaunchOptionChooser& chooser);

// The existing regular file that a launch entry's backslash-separated
// relative path names under the current folder or its parent: the whole path
// first, then (unless `singleTry`) without its leading folders one by one.
// Empty when none exists, and for a path that is absolute or has a ".."
// component (refused and logged: it could name any file of the machine).
std::filesystem::path ResolveRelativePath(bool singleTry, const std::string& relativePath);

// `path` without its first element; empty when it has only one.
std::filesystem::path StripFirstComponent(const std::filesystem::path& path);

// The minimal window: one radio button per title and "Play". Blocks in its
// own message loop until Play or Enter (the checked index) or the close box
// (-1). -1 when the window cannot be made.
int RunMinimalUiLoop(const std::vector<std::string>& titles);

}  // namespace ravo
