// The identity of a Steam start: app id, user id and the big-picture and
// streaming flags, from the environment and the Steam client library. The
// user's encrypted app ticket is cached in the vault (never logged, never
// passed on otherwise), where the launcher finds it; app id, user id and
// flags reach the launcher as the argument prefix of the relaunched copy.
// Main thread; the ticket request runs on one task thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/steam_client.h"
#include "platform/types.h"

namespace ravo {

// All empty for a start that is not a Steam start with a valid user.
struct SteamLaunchIdentity {
  platform::WString Streaming;  // "SteamStreaming" (at most 2 characters)
  platform::WString TenFoot;    // "STEAMTENFOOT" (at most 2 characters)
  platform::WString UserId;     // SteamUserId()
  platform::WString AppId;      // "STEAMAPPID"
};

// Holds the Steam API initialised: Init loads the library and calls
// SteamAPI_Init; the holder's end calls SteamAPI_Shutdown once when that
// succeeded. A missing library counts as a failed initialisation.
class SteamApiSession {
 public:
  SteamApiSession() = default;
  ~SteamApiSession() { Release(); }
  SteamApiSession(const SteamApiSession&) = delete;
  SteamApiSession& operator=(const SteamApiSession&) = delete;

  bool Init();
  void Release();
  bool Initialised() const { return initialised_; }
  // The library while initialised, else null.
  platform::SteamClientLibrary* Library() const { return initialised_ ? library_.get() : nullptr; }

 private:
  std::unique_ptr<platform::SteamClientLibrary> library_;
  bool initialised_ = false;
};

// The 64-bit Steam id of the user in decimal, set once per run by
// CollectSteamIdentity; empty until then. ForgetSteamUserId is for tests.
platform::WString SteamUserId();
void ForgetSteamUserId();

// "STEAMAPPID" when it holds 1 to 14 decimal digits, else empty: any other
// text is refused, so that nothing from the environment can add arguments.
std::string SteamAppIdFromEnvironment();

// The pause between the ticket request's rounds (200 ms each). Tests replace
// it; set it on the main thread before a collection. Empty: a real sleep.
using SteamTicketPause = std::function<void(platform::DWORD milliseconds)>;
void SetSteamTicketPause(SteamTicketPause pause);

// The identity of a start from `storefront`. For "Steam" with an app id: the
// user id from the Steam API (else "STEAMID" as 1 to 30 digits), the cached
// app ticket made sure of (unless on a Steam Deck or too old a Windows), the
// flags. Failures are logged and reported as events and give an empty
// identity; a second call reuses the user id without touching the Steam API.
SteamLaunchIdentity CollectSteamIdentity(const std::string& storefront);

// The prefix a relaunched copy receives before the saved arguments:
// "Steam <app> <user> [10foot ][streaming ]-- " (empty without a valid
// identity) for "Steam", "Epic -- " for any other storefront.
platform::WString BuildLauncherArguments(const std::string& storefront);

// "steam_api.dll" in the working folder or beside the program; false with
// the error event "File is missing" otherwise.
bool FindSteamApiDll();

// The launch command line Steam was started with (Steam's own bytes), read
// through `session`, which the caller initialises; empty when there is none.
std::string SteamLaunchCommandLine(const SteamApiSession& session);

// Asks the initialised Steam API for the encrypted app ticket, pumping its
// callbacks for at most 50 rounds with `pause`(200) between them. The ticket's
// bytes, or empty when refused or unanswered.
std::vector<unsigned char> FetchSteamAppTicket(platform::SteamClientLibrary& library, const SteamTicketPause& pause);

// The vault entry names of the user's ticket: stem + "tkt" and stem + "ts",
// stem = the lower-case SHA-256 hex of "steamappticket" + persona + SteamUserId().
std::pair<std::string, std::string> MakeSteamTicketVaultKey(const std::string& personaName);

}  // namespace ravo
