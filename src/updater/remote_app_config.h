// The remote app configuration: the content service's document fetched over
// the downloader into the user data folder, read and removed again. The
// document is small, so a server that sends more than a document's worth or
// takes longer than a start-up can wait is cut off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/app_config.h"
#include "foundation/timing.h"
#include "platform/file_io.h"

namespace ravo {

class Downloader;

struct RemoteAppConfigLimits {
  std::uint64_t maxBytes = platform::kMaxDocumentBytes;
  std::chrono::milliseconds deadline{30000};
  NanosecondClock clock = SteadyNanoseconds;
};

// The text of "https://" + host + path, downloaded (one attempt) into
// `folder`; nullopt when there is no network route, the transfer fails or is
// cut off (logged), or the file cannot be read. The file never stays behind.
// Runs on the calling thread.
std::optional<std::string> FetchRemotePatcherConfig(Downloader& downloader, const std::filesystem::path& folder,
                                                    const std::string& host, const std::string& path,
                                                    const RemoteAppConfigLimits& limits = {});

// The fetch that the start-up sequence hands to LoadAppConfigOnce: the
// process-wide downloader into UserDataFolder("RAVO Launcher").
AppConfigFetch RemotePatcherConfigFetch();

}  // namespace ravo
