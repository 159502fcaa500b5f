/*
 * Fetches the remote patcher configuration with a single download into a folder. A progress
 * callback stops the transfer once the size limit or the deadline is passed, and a completion
 * callback reads the file into the returned text. Both callbacks capture the function's locals by
 * reference, and the result is only what the completion callback stored.
 */
#include "updater/remote_app_config.h"

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "updater/downloader.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// These lines belong to the configuration's own unit.
constexpr char kAppConfigUnit[] = "app_config.cpp";

}  // namespace

std::optional<std::string> FetchRemotePatcherConfig(Downloader& downloader, const fs::path& folder,
                                                    const std::string& host, const std::string& path,
                                                    const RemoteAppConfigLimits& limits) {
  // Without a network route, nothing is requested.
  if (!NetworkRouteAvailable(downloader)) return std::nullopt;
  const std::string url = FormatHttpsUrl(host, path);
  const std::int64_t start = limits.clock();
  // The deadline is turned into nanoseconds to match the clock; the default of 30000 ms becomes
  // 30,000,000,000.
  const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.deadline).count();
  bool cutOff = false;
  std::optional<std::string> text;

  DownloadRequest request;
  request.Folder = folder;
  request.Attempts = 1;
  request.OnProgress = [&](TransferContext*, double total, double received) {
    // Once `cutOff` is set it stays set, so every later call returns 1 without logging again.
    if (cutOff) return 1;
    const auto limit = static_cast<double>(limits.maxBytes);
    if (total > limit || received > limit) {
      RAVO_LOG_AS(kAppConfigUnit, kLogError, "Remote app config refused: more than {} bytes", limits.maxBytes);
      cutOff = true;
    } else if (limits.clock() - start > deadline) {
      RAVO_LOG_AS(kAppConfigUnit, kLogError, "Remote app config refused: no answer within {} ms", limits.deadline.count());
      cutOff = true;
    }
    return cutOff ? 1 : 0;
  };
  // The file is this call's alone and goes once the completion has read it;
  // a partial one of a failed transfer goes too.
  request.Private = true;
  request.OnComplete = [&](const fs::path& downloaded, bool success) {
    if (!success) return;
    // The size limit is applied again when the file is read.
    platform::ReadFileResult read = platform::ReadRegularFile(downloaded, limits.maxBytes);
    if (read.status == platform::ReadFileStatus::kOk) {
      text = std::move(read.bytes);
    } else {
      RAVO_LOG_AS(kAppConfigUnit, kLogError, "Remote app config unreadable: {}", platform::DescribeReadFailure(read));
    }
  };
  // The return value is ignored; failures leave `text` empty.
  DownloadToFolder(downloader, url, std::move(request));
  return text;
}

AppConfigFetch RemotePatcherConfigFetch() {
  // Every call of the returned fetch uses the process-wide downloader and the default limits.
  return [](const std::string& host, const std::string& path) {
    return FetchRemotePatcherConfig(Downloader::Instance(), UserDataFolder(fs::path(std::string(ProductFolderName))),
                                    host, path);
  };
}

}  // namespace ravo
