// The Steam client library ("steam_api.dll"): only the calls the program
// makes, with the names and meanings they have there.
//
// On Windows the library is loaded on first use from the program's folder or
// the current folder. There is no Steam client on this platform:
// LoadSteamClient looks for "steam_api.dll" the same way and, when the file is
// there, gives a library whose SteamAPI_Init fails, which is how a Steam
// client that is not running answers. When the stand-in machine's
// platform.json holds a "steam" object, a fake client driven by it is given
// instead (tests and real-process runs use it; every member is optional):
//   "init": true                  SteamAPI_Init succeeds
//   "steam_id": "7656..."         GetSteamID (a decimal text or number; 0)
//   "logged_on": true             BLoggedOn
//   "persona": "Name"             GetPersonaName ("")
//   "ticket_hex": "000FFF"        the ticket GetEncryptedAppTicket copies ("": it fails)
//   "call_handle": 1              RequestEncryptedAppTicket's handle (0: never answered)
//   "answer_after": 1             SteamAPI_RunCallbacks calls until the answer (-1: never)
//   "result": 1, "io_failure": false    the answer
//   "launch_command_line": ""     GetLaunchCommandLine
//   "interfaces": [...]           the interface versions found (default: all)
// Each call of the fake (never its data) is appended to "steam_calls.jsonl"
// in the machine folder as {"pid", "call"}.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace ravo::platform {

using HSteamUser = std::int32_t;
using SteamAPICall_t = std::uint64_t;

inline constexpr int k_iEncryptedAppTicketResponse = 154;
inline constexpr int k_EResultOK = 1;

inline constexpr std::string_view kSteamUserVersion = "SteamUser021";
inline constexpr std::string_view kSteamFriendsVersion = "SteamFriends017";
inline constexpr std::string_view kSteamAppsVersion = "STEAMAPPS_INTERFACE_VERSION008";

// The answer of RequestEncryptedAppTicket (callback id 154).
struct EncryptedAppTicketResponse_t {
  int m_eResult = 0;
};

class ISteamUser {
 public:
  virtual bool BLoggedOn() = 0;
  virtual std::uint64_t GetSteamID() = 0;
  // Asks Steam for the encrypted app ticket; the answer comes as a call result.
  virtual SteamAPICall_t RequestEncryptedAppTicket(const void* dataToInclude, int size) = 0;
  // Copies the ticket of the last answer; false when there is none or it does not fit.
  virtual bool GetEncryptedAppTicket(void* ticket, int maxTicket, std::uint32_t* ticketSize) = 0;

 protected:
  ~ISteamUser() = default;
};

class ISteamFriends {
 public:
  // UTF-8; valid while the library is initialised.
  virtual const char* GetPersonaName() = 0;

 protected:
  ~ISteamFriends() = default;
};

class ISteamApps {
 public:
  // Copies the launch command line and its NUL (cut to `size`); the bytes
  // written including the NUL, 0 when there is none.
  virtual int GetLaunchCommandLine(char* commandLine, int size) = 0;

 protected:
  ~ISteamApps() = default;
};

// A pending call result: Run receives the answer on the thread that pumps
// SteamAPI_RunCallbacks, once, after which the library forgets it.
class SteamCallResultBase {
 public:
  virtual void Run(void* param, bool ioFailure, SteamAPICall_t call) = 0;

 protected:
  ~SteamCallResultBase() = default;
};

// One loaded library. The interfaces it gives live as long as it does.
// SteamAPI_RunCallbacks may be called from another thread than Init.
class SteamClientLibrary {
 public:
  virtual ~SteamClientLibrary() = default;
  virtual bool SteamAPI_Init() = 0;
  virtual void SteamAPI_Shutdown() = 0;
  virtual void SteamAPI_RunCallbacks() = 0;
  virtual void SteamAPI_RegisterCallResult(SteamCallResultBase* result, SteamAPICall_t call) = 0;
  virtual void SteamAPI_UnregisterCallResult(SteamCallResultBase* result, SteamAPICall_t call) = 0;
  virtual HSteamUser SteamAPI_GetHSteamUser() = 0;
  // SteamInternal_FindOrCreateUserInterface for each interface the program
  // uses; null when the version is not offered or the API is not initialised.
  virtual ISteamUser* FindOrCreateSteamUser(HSteamUser user, std::string_view version) = 0;
  virtual ISteamFriends* FindOrCreateSteamFriends(HSteamUser user, std::string_view version) = 0;
  virtual ISteamApps* FindOrCreateSteamApps(HSteamUser user, std::string_view version) = 0;
};

// Loads the library: null when "steam_api.dll" is neither in the program's
// folder nor in the current folder (the call that needed it then fails).
std::unique_ptr<SteamClientLibrary> LoadSteamClient();

}  // namespace ravo::platform
