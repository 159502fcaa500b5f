/*
 * Builds the identity of a Steam start: the app id from the environment, the user id from the
 * Steam API or else from STEAMID, and the two launch flags, which become the prefix of the
 * launcher's arguments. The user id sits in one mutex-guarded global that the first collection
 * sets; later collections read it and never open the API again, and "0" there marks an id already
 * found invalid. While the API session is open, the encrypted app ticket is fetched on an async
 * task that pumps Steam callbacks, then stored hex-encoded in the vault with a millisecond
 * timestamp unless an entry is already cached.
 */
#include "patcher/steam_identity.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/event_reporting.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "foundation/system_info.h"
#include "foundation/text.h"
#include "foundation/vault.h"
#include "platform/environment.h"

namespace ravo {

using namespace platform;

namespace {

constexpr const char* kEventCategory = "updater";
// Length limits for EnvironmentValue: a longer value reads as empty, so a 15-digit STEAMAPPID
// gives no app id at all.
constexpr std::size_t kAppIdMaxChars = 14;
constexpr std::size_t kSteamIdMaxChars = 30;
constexpr std::size_t kFlagMaxChars = 2;
// 50 rounds with a 200 ms pause each give the ticket request about ten seconds of pauses before it
// counts as unanswered.
constexpr int kTicketRounds = 50;
constexpr DWORD kTicketRoundPauseMs = 200;
constexpr int kTicketBufferBytes = 1024;
// GetLaunchCommandLine writes into a buffer of this size; SteamLaunchCommandLine refuses any count
// above it.
constexpr int kLaunchCommandLineBufferBytes = 259;

std::mutex g_userIdMutex;  // guards g_steamUserId
WString g_steamUserId;
// Copied on the main thread into the ticket task's lambda, so the task thread never reads this
// global.
SteamTicketPause g_ticketPause;

void SetSteamUserId(const WString& id) {
  std::lock_guard lock(g_userIdMutex);
  g_steamUserId = id;
}

// A variable as a fixed buffer of `maxChars` characters reads it: a longer
// value does not fit and reads as empty.
std::string EnvironmentValue(const char* name, std::size_t maxChars) {
  auto value = GetEnvironmentVariable(name);
  // An unset variable also gives empty; with maxChars 2, "1" is kept and "123" is dropped whole,
  // not cut short.
  return value && value->size() <= maxChars ? *value : std::string();
}

bool AllDigits(const std::string& text) {
  // Empty text fails, so an unset or oversized variable is refused here as well.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Each byte as two upper-case hex digits.
std::string UpperHex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0x3A gives "3" and then "A".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::int64_t MillisecondsSinceEpoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The completion of the ticket request: notes the answer and copies the
// ticket when Steam granted it to a logged-on user.
class TicketCallResult final : public SteamCallResultBase {
 public:
  explicit TicketCallResult(ISteamUser* user) : user_(user) {}

  void Run(void* param, bool ioFailure, SteamAPICall_t /*call*/) override {
    // Set before any check, so a refused or failed answer still ends the pumping loop in
    // FetchSteamAppTicket, with the ticket left empty.
    answered = true;
    const auto* response = static_cast<const EncryptedAppTicketResponse_t*>(param);
    if (ioFailure || response == nullptr || response->m_eResult != k_EResultOK || user_ == nullptr ||
        !user_->BLoggedOn()) {
      return;
    }
    unsigned char buffer[kTicketBufferBytes];
    std::uint32_t size = 0;
    if (!user_->GetEncryptedAppTicket(buffer, kTicketBufferBytes, &size)) return;
    // The reported size is capped at the buffer, so a size above 1024 copies only 1024 bytes.
    ticket.assign(buffer, buffer + std::min<std::uint32_t>(size, kTicketBufferBytes));
  }

  bool answered = false;  // only the pumping thread touches these
  std::vector<unsigned char> ticket;

 private:
  ISteamUser* user_;
};

ISteamUser* SteamUserInterface(SteamClientLibrary& library) {
  return library.FindOrCreateSteamUser(library.SteamAPI_GetHSteamUser(), kSteamUserVersion);
}

// Makes sure the vault holds the user's ticket: a cached one of any age is
// kept; otherwise one is fetched and stored with its time. The ticket goes
// nowhere else.
void CacheSteamAppTicket(SteamClientLibrary& library, const std::string& personaName) {
  if (IsSteamDeck() || IsBelowMinimumWindows()) {
    RAVO_LOG(kLogInfo, "Skipped ticket retrieval");
    return;
  }
  // The key includes SteamUserId(), so it must already be set; CollectSteamIdentity calls this
  // step only after SetSteamUserId.
  const auto [ticketEntry, timeEntry] = MakeSteamTicketVaultKey(personaName);
  std::shared_ptr<Vault> vault = ProcessVault();
  if (!vault) {
    RAVO_LOG(kLogError, "No vault for the Steam ticket");
    return;
  }
  try {
    std::string cached;
    // Any non-empty cached ticket ends the step; the time entry is never read, so age plays no
    // part.
    if (vault->ReadEntry(kVaultContainerName, ticketEntry, cached) && !cached.empty()) return;
    SteamTicketPause pause = g_ticketPause;
    // The library is captured by reference; this is sound because task.get() waits for the task
    // before the function returns.
    auto task = std::async(std::launch::async, [&library, pause] { return FetchSteamAppTicket(library, pause); });
    // An empty ticket gives empty text, so nothing is written and a later start tries again.
    const std::string text = UpperHex(task.get());
    if (text.empty()) return;
    vault->WriteEntry(kVaultContainerName, ticketEntry, text);
    vault->WriteEntry(kVaultContainerName, timeEntry, std::to_string(MillisecondsSinceEpoch()));
  } catch (const std::exception& e) {
    // The vault has logged why it could not open; the start goes on without a ticket.
    RAVO_LOG(kLogError, "Steam ticket not cached: {}", e.what());
  }
}

}  // namespace

bool SteamApiSession::Init() {
  // Any earlier session is shut down first, so a second Init never leaves the API initialised
  // twice.
  Release();
  library_ = LoadSteamClient();
  initialised_ = library_ && library_->SteamAPI_Init();
  return initialised_;
}

void SteamApiSession::Release() {
  // Shutdown runs only after a successful SteamAPI_Init; a library that loaded but failed to
  // initialise is only dropped.
  if (initialised_) library_->SteamAPI_Shutdown();
  initialised_ = false;
  library_.reset();
}

WString SteamUserId() {
  std::lock_guard lock(g_userIdMutex);
  return g_steamUserId;
}

void ForgetSteamUserId() { SetSteamUserId({}); }

std::string SteamAppIdFromEnvironment() {
  std::string id = EnvironmentValue("STEAMAPPID", kAppIdMaxChars);
  // "480" passes; "-1", "480 x" or an empty value give empty.
  return AllDigits(id) ? id : std::string();
}

void SetSteamTicketPause(SteamTicketPause pause) { g_ticketPause = std::move(pause); }

std::pair<std::string, std::string> MakeSteamTicketVaultKey(const std::string& personaName) {
  const std::string stem = HashTextSha256("steamappticket" + personaName + Utf16ToUtf8(SteamUserId()));
  return {stem + "tkt", stem + "ts"};
}

std::vector<unsigned char> FetchSteamAppTicket(SteamClientLibrary& library, const SteamTicketPause& pause) {
  ISteamUser* user = SteamUserInterface(library);
  if (user == nullptr) return {};
  // A zero call handle registers no call result: the loop then only pumps callbacks, runs all 50
  // rounds and returns an empty ticket.
  const SteamAPICall_t call = user->RequestEncryptedAppTicket(nullptr, 0);
  TicketCallResult result(user);
  if (call != 0) library.SteamAPI_RegisterCallResult(&result, call);
  for (int round = 0; round < kTicketRounds; ++round) {
    library.SteamAPI_RunCallbacks();
    if (result.answered) break;
    if (pause) {
      pause(kTicketRoundPauseMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTicketRoundPauseMs));
    }
  }
  // An answered call result has left the library's list by itself.
  if (call != 0 && !result.answered) library.SteamAPI_UnregisterCallResult(&result, call);
  return std::move(result.ticket);
}

SteamLaunchIdentity CollectSteamIdentity(const std::string& storefront) {
  if (storefront != "Steam") return {};
  // An unset or empty STEAMAPPID returns quietly; only a value that is present but not a number is
  // logged.
  if (auto raw = GetEnvironmentVariable("STEAMAPPID"); !raw || raw->empty()) return {};
  const std::string appId = SteamAppIdFromEnvironment();
  if (appId.empty()) {
    RAVO_LOG(kLogError, "SteamAppID is not a number; the Steam identity is not used");
    return {};
  }
  const EventTags tags = {{"appid", appId}};

  if (const WString known = SteamUserId(); !known.empty()) {
    // A user id that was found invalid earlier in this run stays invalid.
    if (known == u"0") return {};
  } else {
    SteamApiSession session;
    if (!session.Init()) {
      RAVO_LOG(kLogError, "Could not initialize Steam. Falling back to env var");
      ReportEvent(kEventWarning, "Could not initialize Steamworks SDK; falling back to env var", kEventCategory, tags);
      const std::string steamId = EnvironmentValue("STEAMID", kSteamIdMaxChars);
      // "0" consists of digits and is stored, but the check after the branches rejects it like a
      // missing id.
      if (!AllDigits(steamId)) {
        ReportEvent(kEventError, "Steamworks SDK failed and STEAMID is not available", kEventCategory, tags);
        return {};
      }
      SetSteamUserId(Utf8ToUtf16(steamId));
    } else {
      RAVO_LOG(kLogInfo, "Using Steam API");
      SteamClientLibrary& library = *session.Library();
      const HSteamUser user = library.SteamAPI_GetHSteamUser();
      ISteamUser* userInterface = library.FindOrCreateSteamUser(user, kSteamUserVersion);
      // A missing user interface stores "0", which the check below rejects; later calls then see
      // "0" and return empty without the API.
      SetSteamUserId(Utf8ToUtf16(userInterface ? std::to_string(userInterface->GetSteamID()) : "0"));
      ISteamFriends* friends = library.FindOrCreateSteamFriends(user, kSteamFriendsVersion);
      const char* persona = friends ? friends->GetPersonaName() : nullptr;
      // Without a friends interface or persona, the ticket key is built from an empty persona
      // name.
      CacheSteamAppTicket(library, persona ? persona : "");
    }
    // Covers both branches: an id from the API or from STEAMID must be non-empty and not "0" to go
    // on.
    if (const WString id = SteamUserId(); id.empty() || id == u"0") {
      RAVO_LOG(kLogError, "SteamAppID was detected but user info is missing; cannot continue");
      ReportEvent(kEventError, "SteamAppID was detected but user id value is not valid; cannot continue",
                  kEventCategory, tags);
      return {};
    }
  }

  SteamLaunchIdentity identity;
  identity.Streaming = Utf8ToUtf16(EnvironmentValue("SteamStreaming", kFlagMaxChars));
  identity.TenFoot = Utf8ToUtf16(EnvironmentValue("STEAMTENFOOT", kFlagMaxChars));
  identity.UserId = SteamUserId();
  identity.AppId = Utf8ToUtf16(appId);
  return identity;
}

WString BuildLauncherArguments(const std::string& storefront) {
  // Any other storefront gets this fixed prefix without collecting anything.
  if (storefront != "Steam") return u"Epic -- ";
  const SteamLaunchIdentity identity = CollectSteamIdentity(storefront);
  if (identity.AppId.empty() || identity.UserId.empty()) return {};
  // For app 480, user 123 and TenFoot set this ends as "Steam 480 123 10foot -- ".
  WString prefix = u"Steam " + identity.AppId + u" " + identity.UserId + u" ";
  if (!identity.TenFoot.empty()) prefix += u"10foot ";
  if (!identity.Streaming.empty()) prefix += u"streaming ";
  return prefix + u"-- ";
}

bool FindSteamApiDll() {
  constexpr const char* kLibrary = "steam_api.dll";
  // The working folder is checked before the program's own folder.
  if (IsRegularFile(WorkingFolder() / kLibrary)) return true;
  const std::filesystem::path beside = ExecutablePath().parent_path() / kLibrary;
  if (IsRegularFile(beside)) return true;
  // The event names only the path beside the executable, not the working-folder one.
  ReportEvent(kEventError, "File is missing", kEventCategory, {{"filename", beside.string()}});
  return false;
}

std::string SteamLaunchCommandLine(const SteamApiSession& session) {
  SteamClientLibrary* library = session.Library();
  if (library == nullptr) return {};
  ISteamApps* apps = library->FindOrCreateSteamApps(library->SteamAPI_GetHSteamUser(), kSteamAppsVersion);
  if (apps == nullptr) return {};
  char buffer[kLaunchCommandLineBufferBytes] = {};
  const int written = apps->GetLaunchCommandLine(buffer, kLaunchCommandLineBufferBytes);
  // The count is taken to include the terminating zero, which is dropped: written 5 gives four
  // characters, and 0 or 1 means no text.
  if (written < 2 || written > kLaunchCommandLineBufferBytes) return {};
  return std::string(buffer, static_cast<std::size_t>(written - 1));
}

}  // namespace ravo
