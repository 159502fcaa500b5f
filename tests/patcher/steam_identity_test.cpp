// The identity of a Steam start against the fake Steam client of the stand-in
// machine: the launcher prefix, the app ticket cached in the vault (and
// never logged), the bounded wait for the ticket, the environment fallback
// and its refusals, and the Steam launch command line in ".args".
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/process_facts.h"
#include "foundation/sha256.h"
#include "foundation/text.h"
#include "foundation/vault.h"
#include "foundation/vault_cipher.h"
#include "patcher/launch_args.h"
#include "patcher/steam_identity.h"
#include "support/json_lines.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::WString;
using ::testing::Contains;
using ::testing::Not;

// The Steam id the fake client reports: 17 digits, well inside the 30-character limit that the
// STEAMID fallback enforces in the case table below.
constexpr const char* kUserId = "76561198000000001";
// SHA-256 of "steamappticket" + "Ann" + kUserId.
constexpr const char* kAnnStem = "da90fd3fd35cdc5993e95ed15e475c46619786604ae5181252d53eebe2871691";
// A ticket whose text would stand out in any file it reached.
constexpr const char* kTicketHex = "000FFFC0FFEE5EC12E7A";

// Each test changes process-wide state: environment, current folder, vault, pause hook and patcher
// platform. The constructor sets all of it before any code under test runs, and the destructor
// undoes it so later tests see none of it.
class SteamIdentityTest : public test::MachineTest {
 protected:
  SteamIdentityTest() {
    // Every Steam variable is cleared first so the host's own environment cannot leak into a case.
    // STEAMAPPID is then set to 480, which every expected prefix below contains.
    for (const char* name : {"STEAMAPPID", "STEAMID", "SteamStreaming", "STEAMTENFOOT", "SteamDeck"}) {
      env_.Set(name, std::nullopt);
    }
    env_.Set("STEAMAPPID", "480");
    // The game's folder holds the Steam client library and is the current folder.
    game_ = temp() / "game";
    test::WriteFile(game_ / "steam_api.dll", "");
    previousFolder_ = fs::current_path();
    // Tests remove steam_api.dll from game_ to make the client fail to load, so game_ must be the
    // folder the code under test looks in.
    fs::current_path(game_);
    vault_->SetCipher(std::make_shared<AesEcbCipher>());
    // Entry reads through this same Vault object, so the tests compare plain text while the files
    // on disk hold only ciphertext.
    vault_->SetLocation(temp() / "vault", u"0123456789abcdef0123456789ABCDEF");
    SetProcessVault(vault_);
    // The user id is cached between collections (see
    // ASecondCollectionReusesTheUserIdWithoutSteam), so it is forgotten here and before each case
    // to force a fresh lookup.
    ForgetSteamUserId();
    // Waits are recorded instead of slept, so the bounded ticket wait runs instantly and pauses_
    // counts its rounds.
    SetSteamTicketPause([this](platform::DWORD ms) { pauses_.push_back(ms); });
    SetPatcherPlatform("Steam");
  }
  // Restores the folder and clears each hook in the reverse of the constructor's setup.
  ~SteamIdentityTest() override {
    fs::current_path(previousFolder_);
    SetProcessVault(nullptr);
    ForgetSteamUserId();
    SetSteamTicketPause(nullptr);
    SetPatcherPlatform("");
  }

  // The fake client: a logged-on user "Ann" whose ticket request is answered
  // at the first round, with `changes` merged in.
  void UseSteamClient(const json& changes = json::object()) {
    // The launch command line here is what the .args test expects to see prepended.
    json steam = {{"steam_id", kUserId}, {"persona", "Ann"}, {"ticket_hex", kTicketHex},
                  {"launch_command_line", "+connect 127.0.0.1:27015"}};
    // update merges top-level keys, so a change such as {"persona":"Bob"} keeps the other fields.
    steam.update(changes);
    // Writing the facts replaces them whole; writing "{}" elsewhere means no Steam client at all.
    WriteMachineFacts(json({{"steam", steam}}).dump());
  }

  std::vector<std::string> SteamCalls() const {
    std::vector<std::string> calls;
    // Each JSON line of the client's call log contributes its "call" name, in order. Tests delete
    // the file between cases so counts cover one case only.
    for (const auto& record : test::ReadJsonLines(machine() / "steam_calls.jsonl")) calls.push_back(record["call"]);
    return calls;
  }
  long CallCount(const std::string& call) const {
    auto calls = SteamCalls();
    return std::count(calls.begin(), calls.end(), call);
  }

  // An absent entry gives nullopt, unlike a present empty one. The tests rely on this difference,
  // because an empty ticket entry is replaced while a missing one is not written.
  std::optional<std::string> Entry(const std::string& name) {
    std::string text;
    if (!vault_->ReadEntry(kVaultContainerName, name, text)) return std::nullopt;
    return text;
  }

  // The empty filter matches every message in the main log.
  std::vector<std::string> LogMessages() const { return test::MainLogMessagesContaining(log_.path(), ""); }

  fs::path game_;
  fs::path previousFolder_;
  std::shared_ptr<Vault> vault_ = std::make_shared<Vault>();
  std::vector<platform::DWORD> pauses_;
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

// The prefix has the form "Steam <app id> <user id> [10foot] [streaming] -- ". A flag is added
// only for the value "1": the three-character values "100" and "abc" add nothing. STEAMID is used
// only without a client and must be digits, at most 30 of them.
TEST_F(SteamIdentityTest, BuildsTheLauncherPrefixForEachCombination) {
  struct Case {
    const char* name;
    bool steamClient;
    std::optional<std::string> steamId, tenFoot, streaming;
    std::u16string prefix;
  } cases[] = {
      {"plain", true, {}, {}, {}, u"Steam 480 76561198000000001 -- "},
      {"big picture", true, {}, "1", {}, u"Steam 480 76561198000000001 10foot -- "},
      {"streaming", true, {}, {}, "1", u"Steam 480 76561198000000001 streaming -- "},
      {"both", true, {}, "1", "1", u"Steam 480 76561198000000001 10foot streaming -- "},
      {"flags too long read as empty", true, {}, "100", "abc", u"Steam 480 76561198000000001 -- "},
      {"no client, STEAMID", false, "76561198000000009", "1", {}, u"Steam 480 76561198000000009 10foot -- "},
      {"no client, no STEAMID", false, {}, {}, {}, u""},
      {"no client, STEAMID not digits", false, "7656 -x", {}, {}, u""},
      {"no client, STEAMID over 30", false, std::string(31, '7'), {}, {}, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the id cached by the previous case would be reused and the environment in this
    // case would go unread.
    ForgetSteamUserId();
    if (c.steamClient) {
      UseSteamClient();
    } else {
      WriteMachineFacts("{}");
    }
    env_.Set("STEAMID", c.steamId);
    env_.Set("STEAMTENFOOT", c.tenFoot);
    env_.Set("SteamStreaming", c.streaming);
    EXPECT_EQ(BuildLauncherArguments("Steam"), c.prefix);
  }
  // Other storefronts get only their name and the separator.
  EXPECT_EQ(BuildLauncherArguments("Epic"), u"Epic -- ");
  // Without the library beside the program the client cannot load: the fallback.
  ForgetSteamUserId();
  UseSteamClient();
  fs::remove(game_ / "steam_api.dll");
  env_.Set("STEAMID", "42");
  // The client cannot load, so the STEAMID value 42 fills the user id.
  EXPECT_EQ(BuildLauncherArguments("Steam"), u"Steam 480 42 -- ");
  // The log spans every case of this test, so these checks do not tie each message to this last
  // call alone.
  EXPECT_THAT(LogMessages(), Contains("Could not initialize Steam. Falling back to env var"));
  EXPECT_THAT(LogMessages(), Contains("Warning: Could not initialize Steamworks SDK; falling back to env var"));
  EXPECT_THAT(LogMessages(), Contains("Error: Steamworks SDK failed and STEAMID is not available"));
}

// The ticket goes into two vault entries named by a stem: SHA-256 of "steamappticket" + persona +
// user id, with "tkt" (the hex) and "ts" (milliseconds since the epoch) appended.
TEST_F(SteamIdentityTest, StoresTheTicketHexEncodedUnderItsNamesAndNeverLogsIt) {
  UseSteamClient();
  const auto before = std::chrono::system_clock::now();
  SteamLaunchIdentity identity = CollectSteamIdentity("Steam");
  EXPECT_EQ(identity.UserId, u"76561198000000001");
  EXPECT_EQ(identity.AppId, u"480");
  EXPECT_EQ(Entry(std::string(kAnnStem) + "tkt"), kTicketHex);
  auto written = Entry(std::string(kAnnStem) + "ts");
  ASSERT_TRUE(written);
  // The timestamp must be written during this call: no earlier than `before`, and less than a
  // minute after it.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(std::stoll(*written), ms);
  EXPECT_LT(std::stoll(*written), ms + 60000);
  EXPECT_THAT(LogMessages(), Contains("Using Steam API"));
  EXPECT_TRUE(pauses_.empty()) << "answered in the first round";
  // A three-byte ticket is six digits, two per byte.
  ForgetSteamUserId();
  // The lowercase "000fff" comes back as "000FFF": three ticket bytes re-encoded as six uppercase
  // hex digits.
  UseSteamClient({{"steam_id", "5"}, {"ticket_hex", "000fff"}});
  CollectSteamIdentity("Steam");
  EXPECT_EQ(Entry(HashTextSha256("steamappticketAnn5") + "tkt"), "000FFF");
  // The ticket reached no log, no record of the client and no other file.
  for (const auto& entry : fs::recursive_directory_iterator(temp())) {
    if (!entry.is_regular_file() || entry.path() == machine() / "platform.json") continue;
    std::string bytes = test::ReadFile(entry.path());
    EXPECT_EQ(bytes.find(kTicketHex), std::string::npos) << entry.path();
    // A middle slice of the ticket is searched too, so a partial copy would also be caught.
    EXPECT_EQ(bytes.find("C0FFEE"), std::string::npos) << entry.path();
  }
}

TEST_F(SteamIdentityTest, ACachedTicketIsKeptAndAnEmptyOneReplaced) {
  UseSteamClient();
  const std::string ticket = std::string(kAnnStem) + "tkt";
  // A non-empty cached ticket counts as present: no request is made and no timestamp is written.
  ASSERT_TRUE(vault_->WriteEntry(kVaultContainerName, ticket, "AB"));
  CollectSteamIdentity("Steam");
  EXPECT_EQ(Entry(ticket), "AB");
  EXPECT_FALSE(Entry(std::string(kAnnStem) + "ts")) << "nothing written for a cached ticket";
  EXPECT_EQ(CallCount("RequestEncryptedAppTicket"), 0);

  ForgetSteamUserId();
  // An empty cached ticket is fetched again, and a timestamp is written with it.
  ASSERT_TRUE(vault_->WriteEntry(kVaultContainerName, ticket, ""));
  CollectSteamIdentity("Steam");
  EXPECT_EQ(Entry(ticket), kTicketHex);
  EXPECT_TRUE(Entry(std::string(kAnnStem) + "ts"));
  // A new persona name is a new pair of entries.
  ForgetSteamUserId();
  // With the persona changed the stem hash changes, so Bob's ticket lands under a new pair of
  // entries.
  UseSteamClient({{"persona", "Bob"}});
  CollectSteamIdentity("Steam");
  EXPECT_EQ(Entry(HashTextSha256(std::string("steamappticketBob") + kUserId) + "tkt"), kTicketHex);
}

// The wait has at most 50 rounds, with a 200 ms pause after each unanswered one, so about 10 s in
// all. An answer in round 50 gives 49 pauses. A result still pending after the last round is
// unregistered, and nothing is stored. A refusal or failed answer in round 1 stops at once, with
// no pause and no unregister.
TEST_F(SteamIdentityTest, TheTicketWaitIsBoundedAndAnUngrantedTicketWritesNothing) {
  struct Case {
    const char* name;
    json changes;
    std::size_t pauses;  // of 200 ms, after each round that brought no answer
    long registered, withdrawn;
    bool stored;
  } cases[] = {
      {"call handle 0 is never answered", {{"call_handle", 0}}, 50, 0, 0, false},
      {"never answered", {{"answer_after", -1}}, 50, 1, 1, false},
      {"answered after the last round", {{"answer_after", 51}}, 50, 1, 1, false},
      {"refused", {{"result", 2}}, 0, 1, 0, false},
      {"input/output failure", {{"io_failure", true}}, 0, 1, 0, false},
      {"not logged on", {{"logged_on", false}}, 0, 1, 0, false},
      {"no ticket to copy", {{"ticket_hex", ""}}, 0, 1, 0, false},
      {"answered in the last round", {{"answer_after", 50}}, 49, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetSteamUserId();
    // An empty ticket entry is seeded so that every case must fetch, and the table can expect ""
    // when nothing was granted.
    vault_->WriteEntry(kVaultContainerName, std::string(kAnnStem) + "tkt", "");
    fs::remove(machine() / "steam_calls.jsonl");
    pauses_.clear();
    UseSteamClient(c.changes);
    SteamLaunchIdentity identity = CollectSteamIdentity("Steam");
    EXPECT_EQ(identity.UserId, u"76561198000000001") << "the start goes on";
    EXPECT_EQ(pauses_.size(), c.pauses);
    EXPECT_TRUE(std::all_of(pauses_.begin(), pauses_.end(), [](platform::DWORD ms) { return ms == 200; }));
    // There is one callback run per round, capped at 50. For example, 0 pauses give 1 run, 49 give
    // 50, and 50 also give 50.
    EXPECT_EQ(CallCount("SteamAPI_RunCallbacks"), std::min<long>(50, static_cast<long>(c.pauses) + 1));
    EXPECT_EQ(CallCount("SteamAPI_RegisterCallResult"), c.registered);
    EXPECT_EQ(CallCount("SteamAPI_UnregisterCallResult"), c.withdrawn);
    EXPECT_EQ(Entry(std::string(kAnnStem) + "tkt"), c.stored ? kTicketHex : "");
    EXPECT_EQ(Entry(std::string(kAnnStem) + "ts").has_value(), c.stored);
    // Shutdown comes exactly once whatever the outcome, including when the handle was 0 and
    // nothing was registered.
    EXPECT_EQ(CallCount("SteamAPI_Shutdown"), 1);
  }
}

TEST_F(SteamIdentityTest, IdsThatAreNotValidGiveAnEmptyIdentityWithTheirErrors) {
  // The id "0" is rejected, leaving the user id empty and logging both messages.
  UseSteamClient({{"steam_id", "0"}});
  EXPECT_EQ(CollectSteamIdentity("Steam").UserId, u"");
  EXPECT_THAT(LogMessages(), Contains("SteamAppID was detected but user info is missing; cannot continue"));
  EXPECT_THAT(LogMessages(), Contains("Error: SteamAppID was detected but user id value is not valid; cannot continue"));
  // The user id found invalid is not passed on by a later call either.
  EXPECT_EQ(BuildLauncherArguments("Steam"), u"");

  // The app id is used only as digits; a value that is no app id is refused
  // before Steam is asked; an unset or empty one is no Steam identity at all.
  for (const char* appId : {"480 -x", "48O", "123456789012345", ""}) {
    SCOPED_TRACE(appId);
    ForgetSteamUserId();
    fs::remove(machine() / "steam_calls.jsonl");
    UseSteamClient();
    // These are a space and suffix, a letter O, 15 digits, and an empty value. Only the first
    // three count as "not a number"; the empty one is no identity at all, hence the count of 3
    // below.
    env_.Set("STEAMAPPID", appId);
    EXPECT_EQ(BuildLauncherArguments("Steam"), u"");
    EXPECT_EQ(CallCount("SteamAPI_Init"), 0);
  }
  EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "SteamAppID is not a number").size(), 3u);
  env_.Set("STEAMAPPID", "480");
  // Outside Steam the app id is left empty even though STEAMAPPID is set.
  EXPECT_EQ(CollectSteamIdentity("Epic").AppId, u"");
}

// The second call takes the cached id and asks Steam for nothing, so even the emptied ticket is
// not refetched. STEAMTENFOOT is still read fresh.
TEST_F(SteamIdentityTest, ASecondCollectionReusesTheUserIdWithoutSteam) {
  UseSteamClient();
  CollectSteamIdentity("Steam");
  fs::remove(machine() / "steam_calls.jsonl");
  vault_->WriteEntry(kVaultContainerName, std::string(kAnnStem) + "tkt", "");
  env_.Set("STEAMTENFOOT", "1");
  SteamLaunchIdentity again = CollectSteamIdentity("Steam");
  EXPECT_EQ(again.UserId, u"76561198000000001");
  EXPECT_EQ(again.TenFoot, u"1");
  EXPECT_TRUE(SteamCalls().empty()) << "no initialisation, no ticket";
  EXPECT_EQ(Entry(std::string(kAnnStem) + "tkt"), "");
}

// Both cases still get the user id but make no ticket request and write no entry. The Deck case
// sets both the CPU name and SteamDeck=1, so it does not show which one alone triggers the skip.
TEST_F(SteamIdentityTest, NoTicketOnASteamDeckOrAnOldWindows) {
  struct Case {
    const char* name;
    const char* facts;
    bool steamDeck;
  } cases[] = {
      {"Steam Deck", R"({"cpu": {"name": "AMD Custom APU 0405"}})", true},
      {"old Windows", R"({"windows": {"major": 10, "minor": 0, "build": 16299}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetSteamUserId();
    json facts = json::parse(c.facts);
    // The client facts are merged into each case's platform facts so both are present at once.
    facts["steam"] = {{"steam_id", kUserId}, {"persona", "Ann"}, {"ticket_hex", kTicketHex}};
    WriteMachineFacts(facts.dump());
    env_.Set("SteamDeck", c.steamDeck ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(CollectSteamIdentity("Steam").UserId, u"76561198000000001");
    EXPECT_EQ(CallCount("RequestEncryptedAppTicket"), 0);
    EXPECT_FALSE(Entry(std::string(kAnnStem) + "tkt"));
  }
  // Exactly one skip message per case.
  EXPECT_EQ(test::MainLogMessagesContaining(log_.path(), "Skipped ticket retrieval").size(), 2u);
}

// The saved text is the arguments after the program path, preceded by the Steam launch command
// line and a space when that line is non-empty. For example, 300 'a' characters are cut to 258.
TEST_F(SteamIdentityTest, TheSteamLaunchCommandLineGoesInFrontOfTheSavedArguments) {
  const fs::path args = home() / ".config" / "RAVO Launcher" / "Steam" / ".args";
  struct Case {
    const char* name;
    std::optional<std::string> launchCommandLine;  // nullopt: no Steam client running
    std::string saved;
  } cases[] = {
      {"launch command line", "+connect 127.0.0.1:27015", "+connect 127.0.0.1:27015 Steam 480 1 -- -x"},
      {"empty launch command line", "", "Steam 480 1 -- -x"},
      {"cut to its buffer", std::string(300, 'a'), std::string(258, 'a') + " Steam 480 1 -- -x"},
      {"no Steam client", std::nullopt, "Steam 480 1 -- -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.launchCommandLine) {
      UseSteamClient({{"launch_command_line", *c.launchCommandLine}});
    } else {
      WriteMachineFacts("{}");
    }
    // The first word, p.exe, is dropped from what is saved.
    WriteLaunchArgs(u"p.exe Steam 480 1 -- -x");
    EXPECT_EQ(test::ReadFile(args), c.saved);
  }
  // The other storefronts never ask Steam.
  fs::remove(machine() / "steam_calls.jsonl");
  UseSteamClient();
  // With the platform set to Epic, Steam is never loaded even though a client is present.
  SetPatcherPlatform("Epic");
  WriteLaunchArgs(u"p.exe Epic -- -x");
  EXPECT_TRUE(SteamCalls().empty());
  // A Steam start without the library beside the program reports it.
  SetPatcherPlatform("Steam");
  fs::remove(game_ / "steam_api.dll");
  // Without the library the arguments are still saved, with no prefix, and SteamAPI_Init is never
  // reached.
  WriteLaunchArgs(u"p.exe Steam 480 1 -- -x");
  EXPECT_EQ(test::ReadFile(args), "Steam 480 1 -- -x");
  EXPECT_THAT(LogMessages(), Contains("Error: File is missing"));
  EXPECT_EQ(CallCount("SteamAPI_Init"), 0);
}

}  // namespace
}  // namespace ravo
