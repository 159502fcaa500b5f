// Files that came from outside and are read whole or streamed by the
// foundation: whatever sits at the path (a FIFO, which a plain open waits on
// for ever, a folder, a link to nothing, a file larger than any real one)
// gives the reader's own failure at once.
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/error_report_client.h"
#include "foundation/secure_transfer.h"
#include "foundation/sha256.h"
#include "foundation/text_mode_file.h"
#include "platform/file_io.h"
#include "support/main_log_reader.h"
#include "support/scoped_main_log.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

class OutsideFilesTest : public test::MachineTest {
 protected:
  std::string Log() const { return test::ReadFile(log_.path()); }
  test::ScopedMainLog log_{temp() / "tidewell.log"};
};

TEST_F(OutsideFilesTest, OddFilesGiveEachReadersFailureAtOnce) {
  struct Kind {
    const char* name;
    const char* damage;  // as the log names it
    std::function<void(const fs::path& file, std::uint64_t bound)> make;
    bool oversized;
  } const kinds[] = {
      {"fifo", "not a regular file", [](const fs::path& f, std::uint64_t) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       false},
      {"folder", "not a regular file", [](const fs::path& f, std::uint64_t) { fs::create_directory(f); }, false},
      {"dangling link", "a link to nothing",
       [](const fs::path& f, std::uint64_t) { fs::create_symlink(f.parent_path() / "nowhere", f); }, false},
      // Sparse: one byte past the bound costs no disk space.
      {"oversized file", "too large",
       [](const fs::path& f, std::uint64_t bound) {
         test::WriteFile(f, "");
         fs::resize_file(f, bound + 1);
       },
       true},
  };
  struct Reader {
    const char* name;
    std::uint64_t bound;  // 0: the reader streams, no size is too large
    std::function<void(const fs::path& file, const Kind& kind)> check;
  } const readers[] = {
      {"file hash", 0, [](const fs::path& f, const Kind&) { EXPECT_EQ(HashFileSha256(f), ""); }},
      {"text-mode file", kMaxStampedFileBytes,
       [](const fs::path& f, const Kind&) { EXPECT_EQ(ReadTextModeFile(f), std::nullopt); }},
      {"extra CA file", platform::kMaxDocumentBytes,
       [this](const fs::path& f, const Kind& kind) {
         DeploymentSettings settings;
         settings.extraCaFile = f.string();
         CURL* curl = curl_easy_init();
         { SecureTransfer transfer(curl, settings, TransferLimits{}); }
         curl_easy_cleanup(curl);
         EXPECT_NE(Log().find("Cannot read extra CA file " + f.string() + ": " + kind.damage), std::string::npos)
             << Log();
       }},
      {"kept error report", 0,
       [this](const fs::path& f, const Kind&) {
         // The client takes up every kept report when it starts.
         const fs::path database = temp() / "reports";
         fs::create_directories(database / "pending");
         fs::rename(f, database / "pending" / "kept.envelope");
         ErrorReportClient client;
         ErrorReportOptions options;
         options.databaseFolder = database;
         options.dsn = "https://key@errors.ravo.example/1";
         options.release = "r";
         options.environment = "test";
         ASSERT_EQ(client.Init(options), 0);
         EXPECT_TRUE(client.Flush(test::Limit(std::chrono::seconds(20)))) << "nothing was queued";
         client.Close();
         fs::remove_all(database);
       }},
  };
  for (const Reader& reader : readers) {
    for (const Kind& kind : kinds) {
      if (kind.oversized && reader.bound == 0) continue;
      SCOPED_TRACE(std::string(reader.name) + " as " + kind.name);
      const fs::path file = temp() / "odd";
      kind.make(file, reader.bound);
      reader.check(file, kind);
      std::error_code ec;
      fs::remove_all(file, ec);
    }
  }
}

}  // namespace
}  // namespace ravo
