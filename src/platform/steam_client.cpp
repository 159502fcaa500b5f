/*
 * Supplies the Steam library for this platform. LoadSteamClient returns null when steam_api.dll is
 * in neither the program's folder nor the current folder, an AbsentSteamClient when the machine
 * facts hold no "steam" object, and otherwise a FakeSteamClient built from that object. The fake
 * is a single object that serves the library and all three interfaces, so every FindOrCreate call
 * hands back this same object cast to the interface asked for. A ticket request runs in order:
 * RequestEncryptedAppTicket marks the request and returns the fixture's handle, the caller
 * registers a call result under that handle, SteamAPI_RunCallbacks answers it once enough rounds
 * have passed, and only then does GetEncryptedAppTicket copy the ticket.
 */
#include "platform/steam_client.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/checked_mutex.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace ravo::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryName = "steam_api.dll";

// Logs only the name of a call, never its arguments, as one JSON line with the process id appended
// to the machine's steam_calls.jsonl.
void RecordCall(std::string_view call) {
  nlohmann::json record = {{"pid", GetCurrentProcessId()}, {"call", call}};
  AppendMachineRecord("steam_calls.jsonl", record.dump() + "\n");
}

// The library as found on a machine without a Steam client: it loads, and
// its initialisation fails.
class AbsentSteamClient final : public SteamClientLibrary {
 public:
  // Init always fails, so the user handle stays 0, every interface lookup gives null and the
  // remaining calls do nothing.
  bool SteamAPI_Init() override { return false; }
  void SteamAPI_Shutdown() override {}
  void SteamAPI_RunCallbacks() override {}
  void SteamAPI_RegisterCallResult(SteamCallResultBase*, SteamAPICall_t) override {}
  void SteamAPI_UnregisterCallResult(SteamCallResultBase*, SteamAPICall_t) override {}
  HSteamUser SteamAPI_GetHSteamUser() override { return 0; }
  ISteamUser* FindOrCreateSteamUser(HSteamUser, std::string_view) override { return nullptr; }
  ISteamFriends* FindOrCreateSteamFriends(HSteamUser, std::string_view) override { return nullptr; }
  ISteamApps* FindOrCreateSteamApps(HSteamUser, std::string_view) override { return nullptr; }
};

// Reads one fixture member as T and falls back when it is absent or has another JSON type, because
// get throws then. T is deduced from the fallback, so "init" with fallback true must be a JSON
// boolean.
template <typename T>
T Member(const nlohmann::json& fixture, const char* name, T fallback) {
  auto it = fixture.find(name);
  if (it == fixture.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// Accepts a non-negative JSON integer or a text that std::stoull parses, such as "76561". Any
// other type, or a text stoull rejects, gives 0.
std::uint64_t SteamIdOf(const nlohmann::json& fixture) {
  auto it = fixture.find("steam_id");
  if (it == fixture.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return 0;
  try {
    return std::stoull(it->get<std::string>());
  } catch (const std::exception&) {
    return 0;
  }
}

// Turns each pair of hex digits into one byte, so "000FFF" gives 00 0F FF. A trailing odd digit is
// dropped ("ABC" gives AB), and a pair that stoul cannot parse throws.
std::vector<unsigned char> BytesOfHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A Steam client driven by the machine's "steam" fixture, read when the
// library is loaded.
class FakeSteamClient final : public SteamClientLibrary, ISteamUser, ISteamFriends, ISteamApps {
 public:
  explicit FakeSteamClient(const nlohmann::json& fixture)
      : initSucceeds_(Member(fixture, "init", true)),
        steamId_(SteamIdOf(fixture)),
        loggedOn_(Member(fixture, "logged_on", true)),
        persona_(Member<std::string>(fixture, "persona", "")),
        callHandle_(Member<SteamAPICall_t>(fixture, "call_handle", 1)),
        answerAfter_(Member(fixture, "answer_after", 1)),
        result_(Member(fixture, "result", k_EResultOK)),
        ioFailure_(Member(fixture, "io_failure", false)),
        launchCommandLine_(Member<std::string>(fixture, "launch_command_line", "")) {
    // A ticket_hex that throws leaves no ticket, so GetEncryptedAppTicket fails instead of the
    // load.
    try {
      ticket_ = BytesOfHex(Member<std::string>(fixture, "ticket_hex", ""));
    } catch (const std::exception&) {
      ticket_.clear();
    }
    // An "interfaces" array limits the offered versions to its string entries, and an empty array
    // offers none. Without the array, all three versions are offered.
    if (auto it = fixture.find("interfaces"); it != fixture.end() && it->is_array()) {
      for (const auto& version : *it) {
        if (version.is_string()) interfaces_.push_back(version.get<std::string>());
      }
    } else {
      interfaces_ = {std::string(kSteamUserVersion), std::string(kSteamFriendsVersion), std::string(kSteamAppsVersion)};
    }
  }

  bool SteamAPI_Init() override {
    RecordCall("SteamAPI_Init");
    std::lock_guard lock(mutex_);
    // Init can be repeated, and each call resets initialised_ to the fixture's answer.
    initialised_ = initSucceeds_;
    return initialised_;
  }
  void SteamAPI_Shutdown() override {
    RecordCall("SteamAPI_Shutdown");
    std::lock_guard lock(mutex_);
    initialised_ = false;
    // Drops every registered call result so none runs after shutdown. requested_, answered_ and
    // rounds_ are kept, so a later Init does not restart the round count.
    pending_.clear();
  }
  void SteamAPI_RunCallbacks() override {
    RecordCall("SteamAPI_RunCallbacks");
    SteamCallResultBase* due = nullptr;
    SteamAPICall_t call = 0;
    {
      std::lock_guard lock(mutex_);
      // Rounds count every pump, including those before the request. With answer_after 3 and a
      // request and registration made before the first pump, the third pump answers.
      ++rounds_;
      if (!requested_ || answerAfter_ < 0 || rounds_ < answerAfter_) return;
      // Only the entry registered under the fixture's handle is answered; a result registered
      // under any other handle is never run.
      auto it = std::find_if(pending_.begin(), pending_.end(), [this](const Pending& p) { return p.call == callHandle_; });
      if (it == pending_.end()) return;
      due = it->result;
      call = it->call;
      // The entry is removed before Run is called, so each call result runs at most once.
      pending_.erase(it);
      answered_ = true;
    }
    // Run is called after the lock is released, so a callback that calls back into this client,
    // such as GetEncryptedAppTicket or SteamAPI_UnregisterCallResult, can take the mutex.
    EncryptedAppTicketResponse_t response{result_};
    due->Run(&response, ioFailure_, call);
  }
  void SteamAPI_RegisterCallResult(SteamCallResultBase* result, SteamAPICall_t call) override {
    RecordCall("SteamAPI_RegisterCallResult");
    std::lock_guard lock(mutex_);
    pending_.push_back({result, call});
  }
  void SteamAPI_UnregisterCallResult(SteamCallResultBase* result, SteamAPICall_t call) override {
    RecordCall("SteamAPI_UnregisterCallResult");
    std::lock_guard lock(mutex_);
    // Removes only entries matching both the pointer and the handle; an already answered or never
    // registered pair changes nothing.
    std::erase_if(pending_, [&](const Pending& p) { return p.result == result && p.call == call; });
  }
  // Gives 1 while initialised; the 0 given otherwise makes Offers refuse every interface.
  HSteamUser SteamAPI_GetHSteamUser() override { return Initialised() ? 1 : 0; }
  ISteamUser* FindOrCreateSteamUser(HSteamUser user, std::string_view version) override {
    return Offers(user, version) ? static_cast<ISteamUser*>(this) : nullptr;
  }
  ISteamFriends* FindOrCreateSteamFriends(HSteamUser user, std::string_view version) override {
    return Offers(user, version) ? static_cast<ISteamFriends*>(this) : nullptr;
  }
  ISteamApps* FindOrCreateSteamApps(HSteamUser user, std::string_view version) override {
    return Offers(user, version) ? static_cast<ISteamApps*>(this) : nullptr;
  }

  bool BLoggedOn() override {
    RecordCall("BLoggedOn");
    return loggedOn_;
  }
  std::uint64_t GetSteamID() override {
    RecordCall("GetSteamID");
    return steamId_;
  }
  SteamAPICall_t RequestEncryptedAppTicket(const void*, int) override {
    RecordCall("RequestEncryptedAppTicket");
    std::lock_guard lock(mutex_);
    requested_ = true;
    return callHandle_;
  }
  bool GetEncryptedAppTicket(void* ticket, int maxTicket, std::uint32_t* ticketSize) override {
    RecordCall("GetEncryptedAppTicket");
    std::lock_guard lock(mutex_);
    // Fails before the answer has run, when there is no ticket, or when the ticket does not fit in
    // maxTicket bytes; ticketSize is written only on success.
    if (!answered_ || ticket_.empty() || maxTicket < 0 || ticket_.size() > static_cast<std::size_t>(maxTicket)) return false;
    std::memcpy(ticket, ticket_.data(), ticket_.size());
    *ticketSize = static_cast<std::uint32_t>(ticket_.size());
    return true;
  }
  const char* GetPersonaName() override {
    RecordCall("GetPersonaName");
    return persona_.c_str();
  }
  int GetLaunchCommandLine(char* commandLine, int size) override {
    RecordCall("GetLaunchCommandLine");
    if (size <= 0 || launchCommandLine_.empty()) return 0;
    // Copies at most size - 1 bytes and a NUL, then returns the bytes written. With "-x" and size
    // 2 it writes "-" and the NUL and returns 2.
    const std::size_t n = std::min(launchCommandLine_.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(commandLine, launchCommandLine_.data(), n);
    commandLine[n] = '\0';
    return static_cast<int>(n + 1);
  }

 private:
  struct Pending {
    SteamCallResultBase* result;
    SteamAPICall_t call;
  };

  bool Initialised() {
    std::lock_guard lock(mutex_);
    return initialised_;
  }
  // An interface is offered only to a nonzero user, only while initialised, and only when its
  // version string is listed exactly.
  bool Offers(HSteamUser user, std::string_view version) {
    return user != 0 && Initialised() &&
           std::find(interfaces_.begin(), interfaces_.end(), version) != interfaces_.end();
  }

  // The fixture values, together with ticket_ and interfaces_, are set in the constructor and
  // never changed, so they are read without the mutex.
  const bool initSucceeds_;
  const std::uint64_t steamId_;
  const bool loggedOn_;
  const std::string persona_;
  const SteamAPICall_t callHandle_;
  const int answerAfter_;
  const int result_;
  const bool ioFailure_;
  const std::string launchCommandLine_;
  std::vector<unsigned char> ticket_;
  std::vector<std::string> interfaces_;

  CheckedMutex mutex_{"Steam client"};  // guards what the pumping thread and the caller share below
  // initialised_ changes only in Init and Shutdown; requested_ and answered_ only ever go from
  // false to true.
  bool initialised_ = false;
  bool requested_ = false;
  bool answered_ = false;
  int rounds_ = 0;
  std::vector<Pending> pending_;
};

// A filesystem error while checking counts as no library.
bool LibraryIn(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::exists(folder / kLibraryName, ec);
}

}  // namespace

std::unique_ptr<SteamClientLibrary> LoadSteamClient() {
  fs::path image;
  GetModuleFileNameW(image);
  std::error_code ec;
  // A current folder that cannot be read gives an empty path, which LibraryIn rejects.
  const fs::path current = fs::current_path(ec);
  if (!LibraryIn(image.parent_path()) && !LibraryIn(current)) return nullptr;
  nlohmann::json fixture = MachineFacts().value("steam", nlohmann::json());
  // A missing or non-object "steam" member gives the client whose only answer is a failed Init.
  if (!fixture.is_object()) return std::make_unique<AbsentSteamClient>();
  return std::make_unique<FakeSteamClient>(fixture);
}

}  // namespace ravo::platform
