/*
 * Starts the game directly when the launcher is not used. It works out the store and app id from
 * the environment or the command line, then finds a matching launch descriptor, taken from the
 * legacy configuration or replaced whole by "launch_options.json" in the working folder. The
 * descriptor's launch-option groups are filtered to this machine and to entries whose executable
 * resolves, and the chooser is asked only when more than one entry is left. When no descriptor
 * matches, a Steam Deck reports the game as unknown, while a desktop looks for a launcher near the
 * program and starts it. RunGameMode sets GameModeOnSteamDeck before any lookup, because the
 * matching and choosing steps read it.
 */
#include "patcher/game_mode.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/app_config.h"
#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/text.h"
#include "patcher/launch_args.h"
#include "patcher/steam_identity.h"
#include "platform/command_line.h"
#include "platform/file_io.h"
#include "platform/handle.h"
#include "platform/json_text.h"
#include "platform/os_version.h"

namespace ravo {

using namespace platform;
namespace fs = std::filesystem;
using nlohmann::json;

// Written only by RunGameMode, before the descriptors are searched. LaunchOptionMatches,
// ChooseLaunchOption and ReportUnknownGame read it afterwards.
std::atomic<bool> GameModeOnSteamDeck{false};

namespace {

constexpr const char* kSteamDeckGroup = "steamdeck";
// Matched anywhere inside an argument, and the rest of that argument becomes the app id.
constexpr const char* kEpicAppOption = "-epicapp=";

// Where a game install of this product family keeps its launcher, besides
// the program's own folder and its parent: subfolders of that parent, and a
// second name the launcher's program may have. Deployment data of the
// product family, not of the machine.
constexpr const char* kLauncherSubfolders[] = {"RAVO Launcher", "Launcher", "RAVO/Launcher"};
// Tried in each folder after LauncherExeName, and only when that name does not start.
constexpr const char* kAlternateLauncherExe = "RavoLauncher.exe";

// One descriptor's usable groups: names in the order first met, each with
// the entries whose executable was found.
using LaunchOptionGroups = std::vector<std::pair<std::string, std::vector<json>>>;

// Returns a pointer into `object`, valid only while `object` lives. It is null for a non-object, a
// missing member, or a member that is not a string.
const std::string* TextMember(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Absolute in either separator style, a drive prefix, or a ".." component.
bool IsRefusedRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  // Walks the components split at either separator. Checking `start <= size` also examines a
  // trailing empty component. For example "a\..\b" is refused at "..", while "a..b" and "..." are
  // kept because the component must be exactly two characters.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

bool StartLaunchOption(const json& entry) {
  // Resolves with singleTry false, so leading folders of the path may be dropped to find the file.
  const std::string* relativePath = TextMember(entry, "relativePath");
  if (relativePath == nullptr) return false;
  const std::string* extra = TextMember(entry, "extraArgs");
  const fs::path resolved = ResolveRelativePath(false, *relativePath);
  if (resolved.empty()) return false;
  // The combined text is the entry's extraArgs, a space, then the saved launcher arguments with
  // any update URL removed.
  WString arguments = extra ? Utf8ToUtf16(*extra) : WString();
  if (!arguments.empty()) arguments += u' ';
  arguments += ReadLaunchArgs(true);
  // A relaunched copy saved its storefront prefix before "--"; the game gets
  // only what follows it.
  if (auto dashes = arguments.find(u"--"); dashes != WString::npos) arguments.erase(0, dashes + 2);
  // The start is passed an empty working folder. The handle is closed at once because only whether
  // the process started matters.
  HANDLE process = ShellRun(resolved.parent_path(), resolved.filename(), {}, arguments, u"open", SW_SHOW);
  if (process == nullptr) return false;
  CloseHandle(process);
  return true;
}

bool ChooseAmongOptions(const LaunchOptionChooser& chooser, const json& entries) {
  if (!entries.is_array()) return false;
  // A lone entry is started without the filter below, since StartLaunchOption resolves the path
  // itself.
  if (entries.size() == 1) return StartLaunchOption(entries[0]);
  std::vector<const json*> valid;
  for (const auto& entry : entries) {
    const std::string* path = TextMember(entry, "relativePath");
    if (path && !ResolveRelativePath(false, *path).empty()) valid.push_back(&entry);
  }
  if (valid.empty()) return false;
  if (valid.size() == 1) return StartLaunchOption(*valid[0]);
  std::vector<std::string> titles;
  for (const json* entry : valid) {
    // An entry without a title is shown by its path, which is what tells it apart.
    const std::string* title = TextMember(*entry, "title");
    // Dereferencing the path is fine here, because every entry in `valid` passed the relativePath
    // check above.
    titles.push_back(title ? *title : *TextMember(*entry, "relativePath"));
  }
  // A missing chooser counts as a closed window. A false result then reaches RunGameMode as a
  // match that did not start.
  const int chosen = chooser ? chooser(titles) : -1;
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= valid.size()) return false;
  return StartLaunchOption(*valid[static_cast<std::size_t>(chosen)]);
}

// Linear search for the first group with this name. LaunchOptionMatches creates each name only
// once.
const std::vector<json>* Group(const LaunchOptionGroups& groups, const std::string& name) {
  for (const auto& [groupName, entries] : groups) {
    if (groupName == name) return &entries;
  }
  return nullptr;
}

bool ChooseLaunchOption(const LaunchOptionGroups& groups, const LaunchOptionChooser& chooser) {
  if (groups.empty()) return false;
  const bool steamDeck = GameModeOnSteamDeck;
  // On a Steam Deck only the "steamdeck" group survives the filtering, so it must be in front.
  // Elsewhere a single group is used whatever its name is.
  if (groups.size() == 1 || steamDeck) {
    if (steamDeck && groups.front().first != kSteamDeckGroup) return false;
    return ChooseAmongOptions(chooser, json(groups.front().second));
  }
  // Several groups elsewhere: only the architecture choice is understood.
  const std::vector<json>* x86 = Group(groups, "x86");
  const std::vector<json>* x64 = Group(groups, "x64");
  if (!x86 || !x64 || x86->empty() || x64->empty()) return false;
  json candidates(*x86);
  // x64 entries are offered only to a 32-bit process on 64-bit Windows. For example, with x86 {A}
  // and x64 {B}, a 64-bit system asks the chooser between A and B, while a 32-bit system starts A
  // directly. Any other group is ignored.
  if (IsOS(OS_WOW6432)) {
    for (const auto& entry : *x64) candidates.push_back(entry);
  }
  if (candidates.size() == 1) return StartLaunchOption(candidates[0]);
  return ChooseAmongOptions(chooser, candidates);
}

bool IdMatches(const json& element, const std::string& appId) {
  // An ids element is either the app id as a string, or an object whose values are app ids and
  // whose keys are titles.
  if (!element.is_object()) return element == json(appId);
  for (const auto& [title, id] : element.items()) {
    if (id == json(appId)) return true;
  }
  return false;
}

// Whether the descriptor is the store's game with a launch option for this
// machine; when it is, the game is started (or not) as well.
std::optional<bool> LaunchOptionMatches(const json& descriptor, const StoreInfo& store,
                                        const LaunchOptionChooser& chooser) {
  const std::string* drm = TextMember(descriptor, "drm");
  if (drm == nullptr || *drm != store.StoreName) return std::nullopt;
  auto ids = descriptor.find("ids");
  auto options = descriptor.find("launchOptions");
  if (ids == descriptor.end() || !ids->is_array() || ids->empty()) return std::nullopt;
  if (options == descriptor.end() || !options->is_array() || options->empty()) return std::nullopt;
  bool known = false;
  for (const auto& element : *ids) known = known || IdMatches(element, store.AppId);
  if (!known) return std::nullopt;

  const bool steamDeck = GameModeOnSteamDeck;
  LaunchOptionGroups groups;
  for (const auto& option : *options) {
    if (!option.is_object()) continue;
    for (const auto& item : option.items()) {
      // Named members, not a structured binding: clang 14 (the fuzz build) cannot capture one.
      const std::string& name = item.key();
      const auto& entries = item.value();
      // Off a Steam Deck this skips the "steamdeck" group, and on a Steam Deck it skips every
      // other group.
      if ((name == kSteamDeckGroup) != steamDeck) continue;
      auto group = std::find_if(groups.begin(), groups.end(), [&name](const auto& g) { return g.first == name; });
      // The group is recorded before its entries are checked, so a group with no usable entry
      // still keeps its place in the order.
      if (group == groups.end()) group = groups.insert(groups.end(), {name, {}});
      if (!entries.is_array()) continue;
      for (const auto& entry : entries) {
        const std::string* path = TextMember(entry, "relativePath");
        // On a Steam Deck singleTry is true, so only the whole path is tried, under the working
        // folder and its parent.
        if (path && !ResolveRelativePath(steamDeck, *path).empty()) group->second.push_back(entry);
      }
    }
  }
  // Only the first group's entries decide whether the descriptor counts. Later groups with entries
  // do not make up for an empty first one.
  if (groups.empty() || groups.front().second.empty()) return std::nullopt;
  return ChooseLaunchOption(groups, chooser);
}

// Each name is started with `folder` as its working folder. If a start fails, the next name is
// tried.
bool StartLauncherIn(const fs::path& folder) {
  for (const fs::path& name : {fs::path(LauncherExeName), fs::path(kAlternateLauncherExe)}) {
    if (!IsRegularFile(folder / name)) continue;
    HANDLE process = ShellRun(folder, name, folder, ReadLaunchArgs(true), u"open", SW_SHOW);
    if (process == nullptr) continue;
    CloseHandle(process);
    return true;
  }
  return false;
}

// Search order is the program's own folder, then its parent, then the listed subfolders of the
// parent. The first successful start ends the search, and finding none does nothing.
void StartGameLauncher() {
  const fs::path own = ExecutablePath().parent_path();
  if (StartLauncherIn(own)) return;
  const fs::path parent = own.parent_path();
  if (StartLauncherIn(parent)) return;
  for (const char* subfolder : kLauncherSubfolders) {
    std::error_code error;  // a folder that cannot be examined is passed over
    if (fs::is_directory(parent / subfolder, error) && StartLauncherIn(parent / subfolder)) return;
  }
}

void ReportUnknownGame(const fs::path& currentFolder, const WString& commandLine) {
  ReportEvent(kEventError, "Unknown Tidewell game", "updater",
              {{"config_dir", currentFolder.string()},
               {"drm", PatcherPlatform()},
               {"platform", GameModeOnSteamDeck ? "Steam Deck" : "Desktop"},
               {"args", Utf16ToUtf8(commandLine)},
               {"app_id", SteamAppIdFromEnvironment()}});
}

}  // namespace

// Works by recursing on the parent until only one element is left. For example, "a/b/c.exe"
// becomes Strip("a/b") / "c.exe", then Strip("a") / "b" / "c.exe", which gives "b/c.exe". For "/x"
// the parent is "/", which counts as a single element.
fs::path StripFirstComponent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == "/") return {};
  return StripFirstComponent(parent) / path.filename();
}

fs::path ResolveRelativePath(bool singleTry, const std::string& relativePath) {
  if (IsRefusedRelativePath(relativePath)) {
    RAVO_LOG(kLogError, "Launch option path refused: {}", relativePath);
    return {};
  }
  std::string portable = relativePath;
  // Backslashes become slashes so that std::filesystem splits the components on every platform.
  std::replace(portable.begin(), portable.end(), '\\', '/');
  const fs::path current = WorkingFolder();
  // Candidates are tried in this order for "Game\Bin\game.exe": Game/Bin/game.exe, then
  // Bin/game.exe, then game.exe, all under the working folder, and then the same three under its
  // parent. The loop stops once stripping leaves an empty path.
  for (const fs::path& base : {current, current.parent_path()}) {
    for (fs::path rest = portable; !rest.empty(); rest = StripFirstComponent(rest)) {
      if (IsRegularFile(base / rest)) return base / rest;
      // Leaves only the inner loop, so the parent folder is still tried with the whole path.
      if (singleTry) break;
    }
  }
  return {};
}

StoreInfo DetectStore(const std::vector<WString>& args) {
  // A Steam app id in the environment takes precedence over any command-line option.
  if (std::string appId = SteamAppIdFromEnvironment(); !appId.empty()) return {appId, "Steam"};
  // Element 0, the program path, is skipped. An argument ending right after "-epicapp=" gives an
  // empty id, which RunGameMode treats as no store.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string arg = Utf16ToUtf8(args[i]);
    if (auto at = arg.find(kEpicAppOption); at != std::string::npos) {
      return {arg.substr(at + std::char_traits<char>::length(kEpicAppOption)), "Epic"};
    }
  }
  return {};
}

void LoadLaunchOptions(const fs::path& folder, json& descriptors) {
  const fs::path path = folder / "launch_options.json";
  ReadFileResult file = ReadRegularFile(path);
  if (file.status != ReadFileStatus::kOk) return;
  JsonTextStatus status = JsonTextStatus::kOk;
  json parsed = ParseJsonText(file.bytes, &status);
  if (status == JsonTextStatus::kOk) {
    // The file replaces the legacy descriptors entirely, with no merging. A damaged file leaves
    // them in place.
    descriptors = std::move(parsed);
  } else {
    RAVO_LOG(kLogError, "Ignoring damaged file \"{}\": {}", path.string(), DescribeJsonText(status));
  }
}

LaunchOptionOutcome FindLaunchOption(const json& descriptors, const StoreInfo& store,
                                     const LaunchOptionChooser& chooser) {
  if (!descriptors.is_array()) return {};
  for (const auto& descriptor : descriptors) {
    // The first matching descriptor decides, even if its game did not start. Later descriptors are
    // never tried.
    if (std::optional<bool> started = LaunchOptionMatches(descriptor, store, chooser)) return {true, *started};
  }
  return {};
}

void RunGameMode(bool steamDeck) { RunGameMode(steamDeck, RunMinimalUiLoop); }

void RunGameMode(bool steamDeck, const LaunchOptionChooser& chooser) {
  WString commandLine = GetCommandLineW();
  // The update URL is removed before splitting, so it never reaches the store detection or the
  // unknown-game report.
  StripUpdateUrlArgument(commandLine);
  const std::vector<WString> args = CommandLineToArgvW(commandLine);
  const fs::path currentFolder = WorkingFolder();
  GameModeOnSteamDeck = steamDeck;
  if (!args.empty()) {
    json descriptors = GetLegacyConfig();
    const StoreInfo store = DetectStore(args);
    if (!store.StoreName.empty() && !store.AppId.empty()) {
      LoadLaunchOptions(currentFolder, descriptors);
      const LaunchOptionOutcome outcome = FindLaunchOption(descriptors, store, chooser);
      if (outcome.matched) {
        if (outcome.started) {
          RAVO_LOG(kLogInfo, "Game should be running");
        } else {
          RAVO_LOG(kLogInfo, "User cancelled minimal UI");
        }
        return;
      }
    }
  }
  // Reached when no store or id was found, or when no descriptor matched.
  if (steamDeck) {
    ReportUnknownGame(currentFolder, commandLine);
  } else {
    StartGameLauncher();
  }
}

}  // namespace ravo
