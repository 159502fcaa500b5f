#include "updater/downloader.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/system_info.h"
#include "foundation/text.h"
#include "foundation/translator_wrapper.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "updater/own_entries.h"
#include "yorl/yorl_manager.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

class CurlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int value) const override {
    const char* text = curl_easy_strerror(static_cast<CURLcode>(value));
    return text && *text ? text : "N/A";
  }
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  long status = 0;
  curl_easy_getinfo(context->Curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 416 && context->ResumeOffset > 0) {
    // Nothing is left to fetch: the file on disk is already whole.
    context->RangeDone = true;
    return size * count;
  }
  if (status >= 400) {
    // An error page is never the downloaded file.
    context->HttpError = true;
    return 0;
  }
  size_t bytes = size * count;
  const std::int64_t onDisk = context->ResumeOffset + context->Written;
  if (context->MaxBytes > 0 && onDisk + static_cast<std::int64_t>(bytes) > context->MaxBytes) {
    // One byte past the bound is kept, so the reader sees the file is too big.
    bytes = static_cast<size_t>(std::max<std::int64_t>(context->MaxBytes + 1 - onDisk, 0));
    context->Oversized = true;
  }
  if (!context->File->Write(std::string_view(data, bytes))) {
    if (context->WriteError == 0) context->WriteError = context->File->error();
    return 0;
  }
  context->Written += static_cast<std::int64_t>(bytes);
  return context->Oversized ? 0 : size * count;
}

int ReportProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* context = static_cast<TransferContext*>(user);
  if (!context->Progress) return 0;
  // Exceptions must not cross libcurl's C frames: a throwing callable cancels.
  try {
    return context->Progress(context, static_cast<double>(total), static_cast<double>(received));
  } catch (...) {
    RAVO_LOG(kLogError, "Download progress callable failed; cancelling {}", context->Url);
    return 1;
  }
}

size_t ForwardHeader(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<TransferContext*>(user);
  if (data && context && size * count > 1 && context->Header) {
    try {
      context->Header(std::string(data, size * count));
    } catch (...) {
      RAVO_LOG(kLogError, "Download header callable failed for {}", context->Url);
    }
  }
  return size * count;
}

// The file of a private download: the URL's name with this process's id and
// a number of its own before the extension ("app-1.2.0.0.4711-1.zip"), so
// that no other process, nor another download of this one, writes or reads it.
std::string PrivateFileName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const fs::path path(name);
  return path.stem().string() + "." + std::to_string(platform::GetCurrentProcessId()) + "-" +
         std::to_string(++counter) + path.extension().string();
}

// Whether process `pid` runs this very program (an image of the same file
// name, wherever it lies): a copy of it that still runs may still write its
// private downloads. A pid that no longer runs, or that another program got
// since, has no writer behind its files.
bool RunsThisProgram(platform::DWORD pid) {
  static const fs::path own = [] {
    fs::path image;
    platform::GetModuleFileNameW(image);
    return image.filename();
  }();
  platform::UniqueHandle process(platform::OpenProcess(platform::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid));
  fs::path image;
  if (!process || !platform::QueryFullProcessImageNameW(process.get(), 0, image)) return false;
  return CompareIgnoreCase(image.filename().u16string(), own.u16string()) == 0;
}

// The process id in a private download's file name made from `name`
// ("<stem>.<pid>-<n><extension>"), or nullopt when `file` is no such name.
std::optional<platform::DWORD> PrivateFileWriter(const std::string& file, const std::string& name) {
  const fs::path path(name);
  const std::string prefix = path.stem().string() + ".";
  const std::string extension = path.extension().string();
  if (file.size() <= prefix.size() + extension.size() || file.compare(0, prefix.size(), prefix) != 0 ||
      file.compare(file.size() - extension.size(), extension.size(), extension) != 0) {
    return std::nullopt;
  }
  const std::string middle = file.substr(prefix.size(), file.size() - prefix.size() - extension.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() || dash > 10 ||
      middle.find_first_not_of("0123456789") != dash ||
      middle.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long pid = std::stoull(middle.substr(0, dash));
  return pid > 0xFFFFFFFFull ? 0 : static_cast<platform::DWORD>(pid);
}

// Removes the private downloads of `name` in `folder` whose writers ended
// before they removed them (a kill, a crash, an end during a retry's
// pause): the file of a process that no longer runs this program. Those of
// this process and of running copies of this program stay.
void RemoveEndedPrivateDownloads(const fs::path& folder, const std::string& name) {
  std::vector<std::pair<fs::path, platform::DWORD>> ended;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::optional<platform::DWORD> pid = PrivateFileWriter(it->path().filename().string(), name);
    std::error_code typeError;
    if (!pid || it->symlink_status(typeError).type() == fs::file_type::directory) continue;
    if (*pid == platform::GetCurrentProcessId() || RunsThisProgram(*pid)) continue;
    ended.emplace_back(it->path(), *pid);
  }
  for (const auto& [file, pid] : ended) {
    RAVO_LOG(kLogInfo, "Removing {}: a download that process {} left unfinished", file.string(), pid);
    platform::RemoveOddEntry(file, ec);
    if (!ec) continue;
    RAVO_LOG(kLogError, "Could not remove {} - err: {} ({})", file.string(), ec.value(), ec.message());
  }
}

// Removes a private download's file once everything that reads it is done.
class PrivateFileRemover {
 public:
  explicit PrivateFileRemover(fs::path file) : file_(std::move(file)) {}
  ~PrivateFileRemover() {
    std::error_code ec;
    if (!file_.empty()) fs::remove(file_, ec);
  }
  PrivateFileRemover(const PrivateFileRemover&) = delete;
  PrivateFileRemover& operator=(const PrivateFileRemover&) = delete;

 private:
  fs::path file_;
};

// Calls the completion callable exactly once when Download is left, also by
// an exception; the callable's own exceptions never leave it.
class CompletionGuard {
 public:
  CompletionGuard(const DownloadCompletionCallable& completion, fs::path file)
      : completion_(completion), file_(std::move(file)) {}
  ~CompletionGuard() {
    if (!completion_) return;
    try {
      completion_(file_, success_);
    } catch (const std::exception& e) {
      RAVO_LOG(kLogError, "Download completion failed: {}", e.what());
    } catch (...) {
      RAVO_LOG(kLogError, "Download completion failed");
    }
  }
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  void Succeeded() { success_ = true; }

 private:
  const DownloadCompletionCallable& completion_;
  fs::path file_;
  bool success_ = false;
};

// The URL without its query and fragment: neither names the file.
std::string WithoutQueryOrFragment(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::int64_t FileSizeOrZero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

const std::error_category& CurlErrorCategory() {
  static const CurlCategory category;
  return category;
}

std::optional<std::string> FileNameFromUrl(const std::string& url) {
  std::string base = WithoutQueryOrFragment(url);
  auto slash = base.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = base.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // '\' is a separator on the platform the names come from, and a ':' makes a
  // drive or stream prefix there: neither may reach a path.
  if (name.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return std::nullopt;
  return name;
}

Downloader& Downloader::Instance() {
  static Downloader instance;
  return instance;
}

void Downloader::Shutdown() {
  Downloader& instance = Instance();
  if (instance.curlReady_) {
    instance.curlReady_ = false;
    curl_global_cleanup();
  }
}

Downloader::Downloader() {
  CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
  if (code != CURLE_OK) {
    RAVO_LOG(kLogCritical, "Could not initialize CURL. Error code: {}", static_cast<int>(code));
  } else {
    curlReady_ = true;
  }
}

Downloader::~Downloader() {
  if (curlReady_) {
    curlReady_ = false;
    curl_global_cleanup();
  }
}

void Downloader::ShowError(const std::string& textKey, const std::string& detail, bool quiet) {
  if (silent_ || quiet) return;
  const Translator& translator = Translator::Instance();
  platform::WString text = translator.Translate(textKey);
  if (!detail.empty()) text += u"\n" + Utf8ToUtf16(detail);
  platform::MessageBoxW(nullptr, text, translator.Translate("error"), platform::MB_OK);
}

bool NetworkRouteAvailable(const Downloader& downloader) {
  const DownloaderHooks& hooks = downloader.Hooks();
  return hooks.hasDefaultRoute ? hooks.hasDefaultRoute() : HasDefaultRoute();
}

fs::path DefaultDownloadFolder(const Downloader& downloader) {
  const DownloaderHooks& hooks = downloader.Hooks();
  return hooks.defaultFolder ? hooks.defaultFolder() : WritableTempFolder();
}

bool DownloadToFolder(Downloader& downloader, const std::string& url, DownloadRequest request) {
  fs::path folder = request.Folder.empty() ? DefaultDownloadFolder(downloader) : request.Folder;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows later as an unopenable file
  if (!NetworkRouteAvailable(downloader)) {
    if (request.OnComplete) {
      try {
        request.OnComplete(fs::path(), false);
      } catch (const std::exception& e) {
        RAVO_LOG(kLogError, "Download completion failed: {}", e.what());
      } catch (...) {
        RAVO_LOG(kLogError, "Download completion failed");
      }
    }
    return false;
  }
  return downloader.Download(url, folder, request.OnHeader, request.OnProgress, request.OnComplete, request.ResumeOffset,
                             request.Quiet, request.Attempts, request.MaxBytes, request.Private);
}

bool Downloader::Download(const std::string& url, const fs::path& folder, const DownloadHeaderCallable& header,
                          const DownloadProgressCallable& progress, const DownloadCompletionCallable& completion,
                          std::int64_t resumeOffset, bool quiet, int attempts, std::int64_t maxBytes,
                          bool privateFile) {
  if (WithoutQueryOrFragment(url).find('/') == std::string::npos) return false;
  std::optional<std::string> name = FileNameFromUrl(url);
  if (!name) {
    // A name that could leave the folder (or none at all) is never opened.
    RAVO_LOG(kLogError, "Refused download file name of {}", url);
    CompletionGuard refused(completion, fs::path());
    return false;
  }
  // A private download's file is removed by its writer; those of writers
  // that ended first are removed by the next download of the same name.
  if (privateFile) RemoveEndedPrivateDownloads(folder, *name);
  fs::path destination = folder / fs::path(privateFile ? PrivateFileName(*name) : *name);
  // Declared first, so it runs after the completion callable.
  PrivateFileRemover remover(privateFile ? destination : fs::path());
  CompletionGuard guard(completion, destination);

  int count = attempts < 1 ? 1 : attempts;
  DownloadError error(0, std::system_category());
  std::int64_t offset = resumeOffset;
  for (int i = 0; i < count; ++i) {
    error = DownloadOnce(url, destination, progress, header, offset, quiet, maxBytes);
    if (!error) {
      guard.Succeeded();
      return true;
    }
    bool final = i + 1 == count;
    RAVO_LOG(kLogError, "Error downloading {} to {}({}attempt: {} out of {}) - Err: {} ({})", url, destination.string(),
             final ? "final " : "", i, count, error.value(), error.message());
    if (final) break;
    hooks_.sleep ? hooks_.sleep(std::chrono::seconds(i + 1)) : std::this_thread::sleep_for(std::chrono::seconds(i + 1));
    // A retry goes on from what is already on disk instead of appending the
    // same range twice; a server that cannot serve ranges gets a fresh start.
    bool rangesRefused = error == DownloadError(CURLE_RANGE_ERROR, CurlErrorCategory());
    offset = rangesRefused ? 0 : FileSizeOrZero(destination);
  }

  nlohmann::json payload = {{"url", url},
                            {"error", error.value()},
                            {"error_string", error.message()},
                            {"error_category", error.category().name()}};
  YorlManager::Instance()->SendTelemetry(kTelemetryDownloadFailed, payload.dump());
  return false;
}

DownloadError Downloader::DownloadOnce(const std::string& url, const fs::path& filePath,
                                       const DownloadProgressCallable& progress, const DownloadHeaderCallable& header,
                                       std::int64_t resumeOffset, bool quiet, std::int64_t maxBytes) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (silent_ || quiet) {
      RAVO_LOG(kLogCritical, "Could not create downloader");
    } else {
      ShowError("could-not-create-downloader", "", false);
    }
    return std::make_error_code(std::errc::not_connected);
  }

  platform::OutputFile file;
  if (!file.Open(filePath, resumeOffset == 0 ? platform::OutputFile::Mode::kTruncate
                                             : platform::OutputFile::Mode::kAppend) &&
      file.odd() && platform::OddEntryAt(filePath) != "a folder") {
    // A download replaces its file whole, as a rename over it would: a link
    // (never followed), a FIFO (never waited on), a device or another
    // user's file at its name goes, and the download starts from nothing. A
    // folder may hold a user's files and is no place for a download: it stays.
    const OddEntryRemoval removal = RemoveOddEntryAt(filePath);
    RAVO_LOG(kLogError, "{}", removal.LogLine(filePath, kDownloadRole));
    if (removal.cleared()) {
      resumeOffset = 0;
      file.Open(filePath, platform::OutputFile::Mode::kTruncate);
    }
  }
  if (!file.is_open()) {
    int openError = file.error();
    if (const std::string kind = file.odd() ? platform::OddEntryAt(filePath) : std::string(); !kind.empty()) {
      RAVO_LOG(kLogCritical, "Could not open output file {}: {} stands there", filePath.string(), kind);
    } else {
      RAVO_LOG(kLogCritical, "Could not open output file {}", filePath.string());
    }
    ShowError("could-not-open-output-file", filePath.string(), quiet);
    curl_easy_cleanup(curl);
    return DownloadError(openError, std::generic_category());
  }

  TransferContext context;
  context.Url = url;
  context.Progress = progress;
  context.Header = header;
  context.Owner = this;
  context.File = &file;
  context.Curl = curl;
  context.ResumeOffset = resumeOffset;
  context.MaxBytes = maxBytes;

  CURLcode code;
  long status = 0;
  // Owns the connect-to list and CA text until the handle is cleaned up below.
  SecureTransfer secure(curl, DeploymentSettings::Current(), hooks_.limits);
  {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ReportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ForwardHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resumeOffset));
    code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  if (!file.Close() && context.WriteError == 0) context.WriteError = file.error();
  if (context.WriteError != 0) {
    RAVO_LOG(kLogError, "Could not write the download to {}: {}", filePath.string(), std::strerror(context.WriteError));
  }

  curl_off_t speed = 0;
  if (curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK) {
    lastSpeed_ = static_cast<std::int64_t>(speed);
  } else {
    RAVO_LOG(kLogError, "Curl download speed not supported");
  }
  curl_easy_cleanup(curl);

  if (code == CURLE_WRITE_ERROR && context.Oversized && context.WriteError == 0) {
    RAVO_LOG(kLogError, "Stopped downloading {} past {} bytes: larger than such a file can be", url, maxBytes);
    code = CURLE_OK;
  } else if (status == 416 && resumeOffset > 0 && code != CURLE_ABORTED_BY_CALLBACK) {
    code = CURLE_OK;
  } else if (code == CURLE_OK && status >= 400) {
    code = CURLE_HTTP_RETURNED_ERROR;
  } else if (code == CURLE_WRITE_ERROR && context.HttpError) {
    code = CURLE_HTTP_RETURNED_ERROR;
  }
  return DownloadError(static_cast<int>(code), CurlErrorCategory());
}

}  // namespace ravo
