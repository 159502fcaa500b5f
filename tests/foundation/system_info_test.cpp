/*
 * Checks the system facts gathered for logs and reports: the minimum-Windows check, the Steam Deck
 * check, the default-route check, SystemInfo's three JSON texts and the file facts of the running
 * program. Machine facts and a registry file written into the test machine's folder decide the
 * answers, and an entry under "failures" makes the named call fail. The fixture clears the locale
 * and SteamDeck variables and sends the log to a temporary file, so each test can search the log
 * text.
 */
#include "foundation/system_info.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "platform/memory_status.h"
#include "support/test_machine.h"

namespace ravo {
namespace {

using nlohmann::json;
using test::ReadFile;

class SystemInfoTest : public test::MachineTest {
 protected:
  SystemInfoTest() {
    // These are cleared so the host's locale and Steam Deck setting cannot leak into the results.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "SteamDeck"}) env_.Set(name, std::nullopt);
    Logger::Instance().SetPath(temp() / "tidewell.log");
    Logger::Instance().Open(true);
  }
  ~SystemInfoTest() override {
    // The log path is emptied again after each test, so the log no longer points into the removed
    // temporary folder.
    Logger::Instance().SetPath({});
    Logger::Instance().Open(true);
  }
  void Facts(const json& facts) { WriteMachineFacts(facts.dump()); }
  void Registry(const json& keys) { test::WriteFile(machine() / "registry.json", keys.dump()); }
  std::string Log() const { return ReadFile(temp() / "tidewell.log"); }
};

// RegistryVersion places CurrentVersion and CurrentBuild under this key as REG_SZ text.
const char* kCurrentVersionKey = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion";

json RegistryVersion(const char* version, const char* build) {
  return {{kCurrentVersionKey,
           {{"CurrentVersion", {{"type", "REG_SZ"}, {"data", version}}},
            {"CurrentBuild", {{"type", "REG_SZ"}, {"data", build}}}}}};
}

TEST_F(SystemInfoTest, MinimumWindowsFollowsTheReportedVersion) {
  struct Case {
    const char* name;
    json facts;
    json registry;  // null: the built-in registry
    // Whether the version counts as below the minimum; these cases put the minimum between
    // 10.0.17133 and 10.0.17134.
    bool below;
    // This is the text expected in the log. Registry version 6.3 is logged as 8.1 and 6.1 as 7.0,
    // while 6.0 keeps its own numbers. When nothing can be read, the check reports not below and
    // logs that it could not get version info.
    const char* logged;
  } cases[] = {
      {"10.0.17133", {{"windows", {{"major", 10}, {"minor", 0}, {"build", 17133}}}}, nullptr, true, "Windows 10.0.17133"},
      {"10.0.17134", {{"windows", {{"major", 10}, {"minor", 0}, {"build", 17134}}}}, nullptr, false, "Windows 10.0.17134"},
      {"11", {{"windows", {{"major", 10}, {"minor", 0}, {"build", 22631}}}}, nullptr, false, "Windows 10.0.22631"},
      {"default machine", json::object(), nullptr, false, "Windows 10.0.19045"},
      {"8.1 only through the registry",
       {{"windows", {{"major", 6}, {"minor", 3}, {"build", 9600}}}},
       RegistryVersion("6.3", "9600"), true, "Windows 8.1.9600"},
      {"7 through the registry", {{"windows", {{"major", 6}, {"minor", 1}, {"build", 7601}}}},
       RegistryVersion("6.1", "7601"), true, "Windows 7.0.7601"},
      {"no export, an older answer from GetVersionExW",
       {{"failures", {{"RtlGetNtVersionNumbers", true}}},
        {"windows", {{"major", 10}, {"build", 19045}, {"version_ex", {{"major", 6}, {"minor", 2}, {"build", 9200}}}}}},
       RegistryVersion("6.3", "9600"), true, "Windows 8.1.9600"},
      {"no export, GetVersionExW right",
       {{"failures", {{"RtlGetNtVersionNumbers", true}}}, {"windows", {{"major", 10}, {"build", 19044}}}}, nullptr, false,
       "Windows 10.0.19044"},
      {"nothing readable",
       {{"failures", {{"RtlGetNtVersionNumbers", true}, {"GetVersionExW", true}}}},
       {{kCurrentVersionKey, json::object()}}, false, "Could not get version info"},
      {"unknown registry version", {{"windows", {{"major", 6}, {"minor", 0}, {"build", 6002}}}},
       RegistryVersion("6.0", "6002"), true, "Windows 6.0.6002"},
  };
  for (const auto& c : cases) {
    Facts(c.facts);
    if (!c.registry.is_null()) {
      Registry(c.registry);
    } else {
      // Removing the file brings back the built-in registry for cases that give none.
      std::filesystem::remove(machine() / "registry.json");
    }
    EXPECT_EQ(IsBelowMinimumWindows(), c.below) << c.name;
    // The log keeps growing across cases, so each case's line is sought in the whole text.
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
  }
  // The nothing-readable case logs at error level, with its source file name in the line.
  EXPECT_NE(Log().find("[ERROR   ]"), std::string::npos);
  EXPECT_NE(Log().find("updater_shared.cpp:"), std::string::npos);
}

TEST_F(SystemInfoTest, VersionNumbersLoseTheBuildKindBits) {
  Facts({{"windows", {{"major", 10}, {"minor", 0}, {"build", 19045}}}});  // reported as 0xF0004A65
  // minor starts at 9 so the test can see that it is overwritten with 0.
  platform::DWORD major = 0, minor = 9, build = 0;
  EXPECT_TRUE(GetWindowsVersionString(major, minor, build));
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(build, 19045u);
}

TEST_F(SystemInfoTest, SteamDeckNeedsTheVariableAndAnAmdCustomProcessor) {
  struct Case {
    std::optional<std::string> variable;
    json facts;
    bool deck;
  } cases[] = {
      {"1", {{"cpu", {{"name", "AMD Custom APU 0405"}}}}, true},
      {"", {{"cpu", {{"name", "AMD Custom APU 0932"}}}}, true},  // any value counts as set
      {std::nullopt, {{"cpu", {{"name", "AMD Custom APU 0405"}}}}, false},
      {"1", {{"cpu", {{"name", "AMD Ryzen 7 5800X"}}}}, false},
      {"1", {{"cpu", {{"name", "Intel Xeon"}}}}, false},
      {"1", {{"cpu", {{"name", "AMD Custom APU 0405"}}}, {"failures", {{"cpuinfo_initialize", true}}}}, false},
  };
  // Any value of SteamDeck counts as set, even an empty one. The CPU name must be an AMD Custom
  // APU, and a failed CPU read means no Steam Deck.
  for (const auto& c : cases) {
    env_.Set("SteamDeck", c.variable);
    Facts(c.facts);
    EXPECT_EQ(IsSteamDeck(), c.deck) << c.facts.dump() << " variable " << c.variable.value_or("(unset)");
  }
  // With default facts, the log line carries the same cores text that CollectCpuInfo returns and
  // ends in CRLF. The earlier failed CPU read left "No CPU data available" in the log.
  Facts(json::object());
  std::string cores = CollectCpuInfo().value("cpu.cores", "");
  EXPECT_NE(Log().find("Running on Steam Deck. " + cores + "\r\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("No CPU data available"), std::string::npos);
}

TEST(CpuLookupTest, NameAndTextLookups) {
  // CpuNameOf gives empty text for a non-object or a missing key, but throws when cpu.name is not
  // a string.
  EXPECT_EQ(CpuNameOf(json{{"cpu.name", "AMD Custom APU 0405"}}), "AMD Custom APU 0405");
  EXPECT_EQ(CpuNameOf(json::array()), "");
  EXPECT_EQ(CpuNameOf(json{{"other", 1}}), "");
  EXPECT_THROW(CpuNameOf(json{{"cpu.name", 5}}), json::type_error);
  // CpuTextOf returns the stored cpu text unchanged, or empty text when there is none.
  EXPECT_EQ(CpuTextOf({{"os", "{}"}}), "");
  EXPECT_EQ(CpuTextOf({{"cpu", "{\"a\":1}"}}), "{\"a\":1}");
}

TEST_F(SystemInfoTest, DefaultRouteFollowsTheRoutingTable) {
  struct Case {
    json facts;
    bool route;
  } cases[] = {
      {{{"network", {{"ipv4_routes", {"0.0.0.0"}}}}}, true},
      {{{"network", {{"ipv4_routes", {"10.0.0.0", "192.168.1.0", "0.0.0.0"}}}}}, true},
      {{{"network", {{"ipv4_routes", {"10.0.0.0", "192.168.1.0"}}}}}, false},
      {{{"network", {{"ipv4_routes", json::array()}}}}, false},
      {{{"network", {{"ipv4_routes", {"0.0.0.0"}}}}, {"failures", {{"GetIpForwardTable", 50}}}}, false},
  };
  for (const auto& c : cases) {
    Facts(c.facts);
    EXPECT_EQ(HasDefaultRoute(), c.route) << c.facts.dump();
  }
  Facts(json::object());
  (void)HasDefaultRoute();  // the machine's own table: whatever it says, it is read without failing
}

TEST_F(SystemInfoTest, ThreeTextsWithTheirMembers) {
  env_.Set("LANG", "pt_BR.UTF-8");
  Facts({{"windows", {{"major", 10}, {"minor", 0}, {"build", 22631}, {"product_type", 3}}},
         {"locale", {{"system", "de_DE.UTF-8"}}},
         {"cpu", {{"name", "AMD Custom APU 0405"}}},
         {"memory",
          {{"load", 37},
           {"total_phys", 17179869184ull},
           {"avail_phys", 17179869185ull},
           {"total_page_file", 1073741824ull * 20},
           {"avail_page_file", 1}}}});
  Registry({{"HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\X64",
             {{"Bld", {{"type", "REG_DWORD"}, {"data", 33810}}},
              {"Installed", {{"type", "REG_DWORD"}, {"data", 1}}},
              {"Major", {{"type", "REG_DWORD"}, {"data", 14}}},
              {"Minor", {{"type", "REG_SZ"}, {"data", "40"}}}}}});
  // SystemInfo returns a map of three JSON texts, keyed os, ram and cpu.
  auto info = SystemInfo();
  ASSERT_EQ(info.size(), 3u);
  // The system locale de_DE.UTF-8 and LANG pt_BR.UTF-8 appear as de-DE and pt-BR, and product type
  // 3 is reported as Server. The REG_SZ Minor and the missing rbld both come out as -1.
  EXPECT_EQ(info["os"],
            R"({"os":"Windows 10.0","os.code_page":65001,"os.locale":"de-DE","os.name":"Windows","os.platform":"Server",)"
            R"("os.user_locale":"pt-BR","os.vcruntime":{"bld":33810,"installed":1,"major":14,"minor":-1,"rbld":-1,)"
            R"("version":"Error 2"},"os.version":"10.0.22631"})");
  // Sizes are GiB rounded up to hundredths. 17179869185 bytes is one byte over 16 GiB, so ram.free
  // is 16.01, and the single free page-file byte shows as 0.01.
  EXPECT_EQ(info["ram"],
            R"({"paging_file.free":0.01,"paging_file.total":20.0,"ram.free":16.01,"ram.total":16.0,)"
            R"("ram.usage_percentage":37})");
  auto cpu = json::parse(info["cpu"]);
  EXPECT_EQ(cpu.size(), 3u);
  EXPECT_EQ(cpu["cpu.name"], "AMD Custom APU 0405");
  EXPECT_TRUE(std::regex_match(cpu["cpu.cores"].get<std::string>(), std::regex("[0-9]+/[0-9]+")));
  EXPECT_TRUE(cpu["cpu.vendor"].is_string());
  EXPECT_FALSE(IsRunningUnderWine());
}

TEST_F(SystemInfoTest, UnreadableFactsAreLeftOut) {
  Facts({{"failures", {{"cpuinfo_initialize", true}, {"GlobalMemoryStatusEx", true}, {"RtlGetVersion", true}}},
         {"windows", {{"version_ex", {{"major", 6}, {"minor", 2}, {"build", 9200}}}}}});
  auto info = SystemInfo();
  // Failed CPU and memory reads drop the cpu and ram texts entirely, while os is still given.
  EXPECT_EQ(info.count("cpu"), 0u);
  EXPECT_EQ(info.count("ram"), 0u);
  auto os = json::parse(info.at("os"));
  EXPECT_EQ(os["os.version"], "6.2.9200");  // from GetVersionExW when RtlGetVersion is missing
  EXPECT_EQ(os["os.platform"], "Desktop");
  EXPECT_EQ(os["os.vcruntime"]["version"], "v14.40.33810.00");  // the built-in registry
}

TEST_F(SystemInfoTest, MemoryOfTheRealMachineIsRead) {
  platform::MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
  // GlobalMemoryStatusEx fails when dwLength is not the size of the structure.
  status.dwLength = 12;
  EXPECT_FALSE(platform::GlobalMemoryStatusEx(&status));
}

TEST(SystemInfoValuesTest, GibRoundingAndVendorNames) {
  // Values round up, not to the nearest: one byte over 16 GiB gives 16.01, and a single byte gives
  // 0.01.
  EXPECT_EQ(GibRoundedUp(17179869184ull), 16.0);
  EXPECT_EQ(GibRoundedUp(17179869185ull), 16.01);
  EXPECT_EQ(GibRoundedUp(0), 0.0);
  EXPECT_EQ(GibRoundedUp(1073741824ull / 2), 0.5);
  EXPECT_EQ(GibRoundedUp(1), 0.01);
  const std::pair<int, const char*> vendors[] = {{1, "Intel"}, {2, "AMD"},     {3, "ARM"},   {4, "Qualcomm"},
                                                 {5, "Apple"}, {6, "Samsung"}, {7, "Nvidia"}, {8, "MIPS"},
                                                 {9, "IBM"},   {10, "unknown"}, {11, "VIA"},  {0, "unknown"}};
  // Both 0 and 10 map to "unknown".
  for (auto [value, name] : vendors) EXPECT_EQ(CpuVendorName(value), name) << value;
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

TEST(FileFactsTest, FileTimeTextIsUtcIso8601) {
  // 2023-04-05 06:07:08.009 UTC.
  EXPECT_EQ(FileTimeText(platform::FileTimeFromUnix(1680674828, 9000000)), "2023-04-05T06:07:08.009Z");
  // This is the leap day of 2000. The second argument is in nanoseconds, as 9000000 giving .009
  // above shows.
  EXPECT_EQ(FileTimeText(platform::FileTimeFromUnix(951782400, 0)), "2000-02-29T00:00:00.000Z");
  // A zero FILETIME is the start of its epoch, 1601-01-01.
  EXPECT_EQ(FileTimeText(platform::FILETIME{0, 0}), "1601-01-01T00:00:00.000Z");
  // The largest FILETIME cannot be shown as a date and gives empty text.
  EXPECT_EQ(FileTimeText(platform::FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}), "");
}

TEST(FileFactsTest, DriveTypeNames) {
  const char* names[] = {"DRIVE_UNKNOWN", "DRIVE_NO_ROOT_DIR", "DRIVE_REMOVABLE", "DRIVE_FIXED",
                         "DRIVE_REMOTE",  "DRIVE_CDROM",       "DRIVE_RAMDISK"};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(DriveTypeNameOf(i), names[i]);
  // A value past the seven known names comes back with its number.
  EXPECT_EQ(DriveTypeNameOf(7), "Unknown (7)");
  // A null path gives "Invalid path", and a folder that does not exist gives DRIVE_NO_ROOT_DIR.
  EXPECT_EQ(DriveTypeName(nullptr), "Invalid path");
  std::filesystem::path missing = "/no/such/folder/anywhere";
  EXPECT_EQ(DriveTypeName(&missing), "DRIVE_NO_ROOT_DIR");
}

class ExecutableFileTest : public test::MachineTest {};

TEST_F(ExecutableFileTest, DescribesTheRunningProgram) {
  ExecutableFileRecord record;
  ASSERT_FALSE(ExecutableFileInfo(record));
  // 24 characters is the length of the form yyyy-mm-ddThh:mm:ss.mmmZ.
  EXPECT_EQ(record.creationTime.size(), 24u) << record.creationTime;
  EXPECT_EQ(record.lastWriteTime.back(), 'Z');
  EXPECT_FALSE(record.lastAccessTime.empty());
  EXPECT_EQ(record.attributes & platform::FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(record.driveType.rfind("DRIVE_", 0), 0u) << record.driveType;

  // A drive_type fact overrides the drive type of the running program.
  WriteMachineFacts(R"({"drive_type": 7})");
  ExecutableFileRecord injected;
  ASSERT_FALSE(ExecutableFileInfo(injected));
  EXPECT_EQ(injected.driveType, "Unknown (7)");
}

}  // namespace
}  // namespace ravo
