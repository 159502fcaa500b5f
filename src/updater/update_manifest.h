// The update manifest: the download service's document naming the current
// launcher and updater builds, mandatory and rollback versions and the staged
// rollout. Parsed into UpdateManifest; the start-up fetch fills the
// process-wide RemoteManifest and stamps it with the server's time from the
// "Date" response header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "platform/types.h"

namespace ravo {

struct UpdateManifest {
  std::string installer_uri;
  std::string installer_sha256_hash;  // lower-case hex
  std::string version;
  std::string mandatory_version;
  std::string vc_runtime;
  std::string windows_version;
  std::int32_t update_group_low = 0;   // 0: not set; else 1..100, low <= high
  std::int32_t update_group_high = 0;
  std::int64_t delay_until = 0;        // seconds since 1970 (UTC)
  std::int64_t rollback_time = 0;
  std::int64_t server_date = 0;        // the manifest response's "Date"; 0 unseen, -1 unreadable
  bool optional = false;
  bool rollout_skipped = false;
  platform::WString post_install_executable;  // each UTF-8 byte widened to one unit
  std::string patcher_uri;
  std::string patcher_version;
  std::string patcher_sha256_hash;
};

// The process-wide manifest of this run. No lock: written by the self-update
// check on the main thread, then by the start-up check on the update-check
// thread, which is the one that reads it.
UpdateManifest& RemoteManifest();

// Parses the manifest file into `record`. False (record untouched, logged and
// reported as an error event) when the file is missing, not JSON, or holds a
// member of an unusable type. Never throws.
bool ParseManifest(const std::filesystem::path& path, UpdateManifest& record);

// Parses a JSON file with jsoncpp's default reader settings; false when the
// file is missing, or (logged) not a regular file, larger than
// platform::kMaxDocumentBytes, refused by the check of outside JSON texts
// (empty, not UTF-8, nested too deep: platform/json_text.h) or not JSON.
bool ReadJsonFile(const std::filesystem::path& path, Json::Value& root);

// The manifest URL of this run: "tarvilauncherupdateurl" when it passes
// IsAllowedUpdateUrl, else the storefront's default on the download host.
std::string ManifestUrl();

// Whether a URL points to the download service, by parsing it: https, no user
// info, no port but 443, a host of the download service's family, a path
// starting "/". A refusal logs "Invalid URL " + the URL.
bool IsAllowedUpdateUrl(platform::WStringView url);

// Downloads the manifest (4 quiet attempts) and parses it into
// RemoteManifest. True when the download succeeded and "version" is set.
bool FetchUpdateManifest();

// The completion and header callables of that download.
void HandleManifestDownload(const std::filesystem::path& path, bool success);
void OnManifestHeader(const std::string& line);

// The time of a "Date" response header line (name matched without case), as
// curl_getdate reads it (-1 when unreadable); nullopt for any other line.
std::optional<std::int64_t> DateFromHeaderLine(std::string_view line);

// A rollback to the manifest's version is due: the service's time is known
// and lies before rollback_time.
bool RollbackDue(const UpdateManifest& manifest);

// PatcherPlatform() is "Tarvi Launcher" (the own store).
bool IsOwnStorePlatform();

}  // namespace ravo
