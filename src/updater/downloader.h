// Every file the program fetches over HTTPS goes through a Downloader into a
// folder: one URL to one file named after the URL, tried a number of times
// with growing pauses, resumable, with header, progress and completion
// callables. A download reports exactly once to its completion callable
// (except a URL without any '/', which is refused before anything starts).
// After the last failed attempt telemetry event 52 is sent. A download
// replaces its file whole: what stands at its name and is no regular file of
// this user (a link, never followed; a FIFO, never waited on; a device;
// another user's file) is removed with a log line ("Removing <path>: <what>
// in place of the download") and the download starts from nothing; a folder
// there stays and fails the attempt ("Could not open output file <path>: a
// folder stands there").
//
// One process-wide instance serves the foreground flows (one download at a
// time); each background updater owns a silent one. A download runs wholly on
// the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/secure_transfer.h"
#include "platform/file_io.h"

namespace ravo {

class Downloader;
struct TransferContext;

// One response header line, with its line end.
using DownloadHeaderCallable = std::function<void(const std::string& line)>;
// (context, total, received) for the current transfer; non-zero cancels.
using DownloadProgressCallable = std::function<int(TransferContext* context, double total, double received)>;
// (destination file, success).
using DownloadCompletionCallable = std::function<void(const std::filesystem::path& file, bool success)>;

// What a caller hands to DownloadToFolder.
struct DownloadRequest {
  DownloadHeaderCallable OnHeader;
  DownloadProgressCallable OnProgress;
  DownloadCompletionCallable OnComplete;
  std::filesystem::path Folder;    // empty: WritableTempFolder
  std::int64_t ResumeOffset = 0;   // bytes already on disk; 0 for a new file
  bool Quiet = false;              // no message boxes for this download
  int Attempts = 1;                // below 1 counts as 1
  // Above 0: the most a file of this kind can hold (a manifest, a
  // configuration). The transfer stops once the file would grow past it; the
  // file then holds MaxBytes + 1 bytes and the download counts as done, so
  // its reader refuses it by size instead of every attempt fetching it again.
  std::int64_t MaxBytes = 0;
  // The file is this download's alone: named after the URL with this
  // process's id and a number of its own before the extension, and removed
  // once the completion callable has returned. For files that are read
  // within the call; a shared name is only for a folder its user holds (the
  // background updater's update folder) or that nobody else writes. Before
  // it starts, the private files of the same name that ended processes left
  // (a process id that no longer runs this program) are removed.
  bool Private = false;
};

// What the libcurl callbacks of one attempt receive; lives on that attempt's stack.
struct TransferContext {
  std::string Url;
  DownloadProgressCallable Progress;
  DownloadHeaderCallable Header;
  Downloader* Owner = nullptr;
  platform::OutputFile* File = nullptr;
  CURL* Curl = nullptr;
  std::int64_t ResumeOffset = 0;
  std::int64_t MaxBytes = 0;   // 0: no bound (see DownloadRequest)
  std::int64_t Written = 0;    // body bytes written by this attempt
  bool HttpError = false;   // a status >= 400 arrived; its body is not written
  bool RangeDone = false;   // 416 on a resumed transfer: the file is already complete
  int WriteError = 0;       // errno of the first failed write to the file (a full disk)
  bool Oversized = false;   // the file reached MaxBytes + 1 bytes and the transfer stopped
};

// The error category of transfer results, named "curl".
const std::error_category& CurlErrorCategory();

// The result of one attempt: 0 in CurlErrorCategory is success.
using DownloadError = std::error_code;

// The seams a test replaces: the pause between attempts, the network-route
// test, the default folder, and the transfer bounds.
struct DownloaderHooks {
  std::function<void(std::chrono::seconds)> sleep;        // default: sleep the thread
  std::function<bool()> hasDefaultRoute;                  // default: the machine's route test
  std::function<std::filesystem::path()> defaultFolder;   // default: WritableTempFolder
  TransferLimits limits;
};

class Downloader {
 public:
  // The process-wide instance, made on first use; destroyed at exit.
  static Downloader& Instance();
  // Releases the process-wide instance's global transfer initialisation.
  static void Shutdown();

  Downloader();
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  bool CurlReady() const { return curlReady_; }
  bool Silent() const { return silent_; }
  void SetSilent(bool silent) { silent_ = silent; }
  // Average speed (bytes/s) of this instance's most recent transfer; 0 before any.
  std::int64_t LastSpeed() const { return lastSpeed_.load(); }

  void SetHooks(DownloaderHooks hooks) { hooks_ = std::move(hooks); }
  const DownloaderHooks& Hooks() const { return hooks_; }

  // All attempts of one download; only DownloadToFolder calls it.
  bool Download(const std::string& url, const std::filesystem::path& folder, const DownloadHeaderCallable& header,
                const DownloadProgressCallable& progress, const DownloadCompletionCallable& completion,
                std::int64_t resumeOffset, bool quiet, int attempts, std::int64_t maxBytes = 0,
                bool privateFile = false);

  // One attempt into `filePath`, appending from `resumeOffset` when it is
  // above 0, bounded by `maxBytes` as DownloadRequest::MaxBytes says.
  DownloadError DownloadOnce(const std::string& url, const std::filesystem::path& filePath,
                             const DownloadProgressCallable& progress, const DownloadHeaderCallable& header,
                             std::int64_t resumeOffset, bool quiet, std::int64_t maxBytes = 0);

 private:
  void ShowError(const std::string& textKey, const std::string& detail, bool quiet);

  bool curlReady_ = false;
  bool silent_ = false;
  std::atomic<std::int64_t> lastSpeed_{0};
  DownloaderHooks hooks_;
};

// The single entry point of every download (see Downloader). False when the
// machine has no network route (completion then gets an empty path and false).
bool DownloadToFolder(Downloader& downloader, const std::string& url, DownloadRequest request);

// The machine has a network route (the downloader's hook when set).
bool NetworkRouteAvailable(const Downloader& downloader);
// Where a download with no folder lands: the hook's folder, else WritableTempFolder.
std::filesystem::path DefaultDownloadFolder(const Downloader& downloader);

// The file name a package or manifest gets from its URL: the text after the
// last '/' once the query and the fragment are cut. nullopt when the URL has
// no '/' at all, or when the name could leave its folder or is not a plain
// name ("", ".", "..", '\', ':' or NUL in it).
std::optional<std::string> FileNameFromUrl(const std::string& url);

}  // namespace ravo
