/*
 * Fetches the update manifest over HTTPS into the process-wide RemoteManifest() record and parses
 * its JSON into an UpdateManifest. FetchUpdateManifest takes its URL from ManifestUrl, which
 * accepts an environment override only when it passes the scheme, port and host checks. It
 * downloads privately with a size cap, stores the response's Date header as server_date through
 * OnManifestHeader, and parses the file in HandleManifestDownload. ParseManifest fills a copy and
 * assigns it only when every member has an accepted type, logging and reporting an event on any
 * failure. RollbackDue then compares rollback_time with that server date.
 */
#include "updater/update_manifest.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>


#include "foundation/deployment_settings.h"
#include "foundation/event_reporting.h"
#include "foundation/jsoncpp_text.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_facts.h"
#include "foundation/secure_transfer.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "updater/downloader.h"
#include "updater/version_folders.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// ManifestUrl requires the value to be shorter than this, so an override holds at most 255
// characters.
constexpr std::size_t kUpdateUrlVariableLimit = 256;  // the variable's buffer, terminator included

// The installed launcher's version for the parse-failure report; choosing the
// folder may throw before the storefront is known, which leaves it unknown.
std::string InstalledLauncherVersionText() {
  try {
    return Utf16ToUtf8(LauncherVersionText());
  } catch (const std::exception&) {
    return {};
  }
}

// Besides lowercase letters, only hyphen and dot are allowed; uppercase letters and digits are
// refused.
bool IsLowerHostChar(char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '.'; }

// The download service's host family: the download host's first label as a
// prefix, any run of '-', 'a'-'z' and '.', then '.' and the rest of the
// download host as the domain.
bool IsDownloadServiceHost(const std::string& host) {
  const std::string downloadHost = DeploymentSettings::Current().downloadHost;
  auto dot = downloadHost.find('.');
  // A download host with no dot, or one whose first character is the dot, has no prefix label, so
  // only an exact match is accepted.
  if (dot == std::string::npos || dot == 0) return host == downloadHost;
  const std::string prefix = downloadHost.substr(0, dot);
  // For a download host p.example.org the prefix is "p" and the domain ".example.org";
  // p-eu.example.org then matches with the middle "-eu".
  const std::string domain = downloadHost.substr(dot);  // with its leading '.'
  // Keeps the unsigned length arithmetic of the substr below from wrapping when the host is too
  // short to hold both parts.
  if (host.size() < prefix.size() + domain.size()) return false;
  if (host.compare(0, prefix.size(), prefix) != 0) return false;
  if (host.compare(host.size() - domain.size(), domain.size(), domain) != 0) return false;
  std::string middle = host.substr(prefix.size(), host.size() - prefix.size() - domain.size());
  for (char c : middle) {
    if (!IsLowerHostChar(c)) return false;
  }
  // Consecutive dots are refused anywhere in the host, including where the middle meets the prefix
  // or the domain.
  return host.find("..") == std::string::npos;
}

// Only reports whether the part is present; curl_url_get returns an error code for an absent part,
// and curl_free accepts the null that is left when nothing was allocated.
bool HasUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  CURLUcode code = curl_url_get(url, part, &text, 0);
  curl_free(text);
  return code == CURLUE_OK;
}

bool IsAllowedUrlText(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool allowed = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::string host = UrlPart(parsed, CURLUPART_HOST);
    std::string port = UrlPart(parsed, CURLUPART_PORT);
    // A URL with user, password or login options, a port other than 443, or a host outside the
    // download family is refused.
    allowed = UrlPart(parsed, CURLUPART_SCHEME) == "https" && !HasUrlPart(parsed, CURLUPART_USER) &&
              !HasUrlPart(parsed, CURLUPART_PASSWORD) && !HasUrlPart(parsed, CURLUPART_OPTIONS) &&
              (port.empty() || port == "443") && IsDownloadServiceHost(host) &&
              // The authority is exactly the host, and an explicit path follows it.
              url.rfind("https://" + host + (port.empty() ? "" : ":443") + "/", 0) == 0;
  }
  // The handle is freed on every path, including a failed curl_url_set.
  curl_url_cleanup(parsed);
  return allowed;
}

// Text members accept any scalar (a number becomes its digits); a missing or
// null member gives "". Arrays and objects throw, failing the parse.
std::string TextMember(const Json::Value& object, const char* key) {
  const Json::Value& value = object.get(key, Json::Value::nullSingleton());
  if (value.isNull()) return {};
  // In JsonCpp booleans also convert, giving "true" or "false".
  if (!value.isConvertibleTo(Json::stringValue)) throw Json::LogicError(std::string("not a text: ") + key);
  return value.asString();
}

std::int64_t TimeMember(const Json::Value& object, const char* key) {
  const Json::Value& value = object.get(key, Json::Value::nullSingleton());
  // A missing time gives 0, which RollbackDue never treats as a due rollback because it must
  // exceed a positive server date.
  if (value.isNull()) return 0;
  if (!value.isNumeric()) throw Json::LogicError(std::string("not a number: ") + key);
  return value.asInt64();
}

// Keeps the first two comma-separated numbers in 1..100 as low and high, skipping any other field,
// then orders them: "70,abc,30" stores 70 then 30 and swaps them to low 30, high 70. An empty text
// leaves both groups as the record had them.
void ReadUpdateGroups(const std::string& text, UpdateManifest& record) {
  if (text.empty()) return;
  std::stringstream fields(text);
  int kept = 0;
  for (std::string field; kept < 2 && std::getline(fields, field, ',');) {
    std::istringstream number(field);
    long value = 0;
    if (!(number >> value) || value < 1 || value > 100) continue;
    (kept == 0 ? record.update_group_low : record.update_group_high) = static_cast<std::int32_t>(value);
    ++kept;
  }
  if (record.update_group_high < record.update_group_low) std::swap(record.update_group_low, record.update_group_high);
}

void ParseInto(const Json::Value& root, UpdateManifest& record) {
  if (!root.isObject()) throw Json::LogicError("manifest is not an object");
  std::string post = TextMember(root, "post_install_executable");
  record.post_install_executable.clear();
  // Each byte becomes one char16_t unit with no UTF-8 decoding.
  for (unsigned char c : post) record.post_install_executable.push_back(static_cast<char16_t>(c));
  record.installer_uri = TextMember(root, "installer_uri");
  record.installer_sha256_hash = TextMember(root, "installer_sha256_hash");
  record.version = TextMember(root, "version");
  // When patcher is absent, get returns the null value, and TextMember on null gives "", so all
  // three patcher fields end up empty.
  const Json::Value& patcher = root.get("patcher", Json::Value::nullSingleton());
  if (!patcher.isNull() && !patcher.isObject()) throw Json::LogicError("patcher is not an object");
  record.patcher_uri = TextMember(patcher, "uri");
  record.patcher_sha256_hash = TextMember(patcher, "sha256_hash");
  record.patcher_version = TextMember(patcher, "version");
  record.mandatory_version = TextMember(root, "mandatory_version");
  record.vc_runtime = TextMember(root, "vc_runtime");
  record.windows_version = TextMember(root, "windows_version");
  // A missing optional defaults to false; numbers are accepted, and asBool makes any non-zero
  // number true.
  const Json::Value& optional = root.get("optional", false);
  if (!optional.isBool() && !optional.isNumeric() && !optional.isNull()) throw Json::LogicError("optional is not a boolean");
  record.optional = optional.asBool();
  // Reset on every parse; the document does not set it.
  record.rollout_skipped = false;
  record.delay_until = TimeMember(root, "delay_until");
  record.rollback_time = TimeMember(root, "rollback_time");
  ReadUpdateGroups(TextMember(root, "update_groups"), record);
}

}  // namespace

UpdateManifest& RemoteManifest() {
  // A function-local static, created on first use; every caller gets the same record, which
  // FetchUpdateManifest and OnManifestHeader write into.
  static UpdateManifest manifest;
  return manifest;
}

bool ReadJsonFile(const fs::path& path, Json::Value& root) {
  // No real document comes near the bound; a bigger one would cost seconds
  // and gigabytes to parse, so it counts as unparsable.
  platform::ReadFileResult read = platform::ReadRegularFile(path, platform::kMaxDocumentBytes);
  if (read.status != platform::ReadFileStatus::kOk) {
    // A missing file returns false with no log line; every other read failure is logged.
    if (read.status != platform::ReadFileStatus::kMissing) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not read {}: {}", path.string(), platform::DescribeReadFailure(read));
    }
    return false;
  }
  const platform::JsonTextStatus status = ParseJsonCppText(read.bytes, root);
  if (status == platform::JsonTextStatus::kOk) return true;
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not read {}: {}", path.string(), platform::DescribeJsonText(status));
  return false;
}

bool ParseManifest(const fs::path& path, UpdateManifest& record) {
  Json::Value root;
  if (ReadJsonFile(path, root)) {
    // Fill a copy so that a member of the wrong type leaves the record as it was.
    UpdateManifest parsed = record;
    try {
      ParseInto(root, parsed);
      // Assigned only after ParseInto has finished without throwing.
      record = std::move(parsed);
      return true;
    } catch (const std::exception& e) {
      RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Manifest member of the wrong type: {}", e.what());
    }
  }
  // Reached after a read, JSON or member-type failure alike; the installed version is looked up
  // only for the log line and the event.
  std::string installed = InstalledLauncherVersionText();
  if (installed.empty()) installed = "NONE";
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not parse manifest file. Installed version: {}", installed);
  ReportEvent(kEventError, "Could not parse manifest file", "updater",
              {{"manifest_url", ManifestUrl()}, {"installed_version", installed}});
  return false;
}

bool IsOwnStorePlatform() { return PatcherPlatform() == "Tarvi Launcher"; }

bool IsAllowedUpdateUrl(platform::WStringView url) {
  std::string text = Utf16ToUtf8(url);
  if (IsAllowedUrlText(text)) return true;
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Invalid URL {}", text);
  return false;
}

std::string ManifestUrl() {
  auto variable = platform::GetEnvironmentVariable("tarvilauncherupdateurl");
  // The variable overrides the default only when it is set, non-empty, under the limit and
  // accepted by IsAllowedUpdateUrl; otherwise the built-in URL on the download host is used, with
  // the file name chosen by platform.
  if (variable && !variable->empty() && variable->size() < kUpdateUrlVariableLimit) {
    if (IsAllowedUpdateUrl(Utf8ToUtf16(*variable))) return *variable;
  }
  const char* file = IsOwnStorePlatform() ? "ravo_installer.json" : "ravo_installer_shared.json";
  return "https://" + DeploymentSettings::Current().downloadHost + "/launcher/release/" + file;
}

std::optional<std::int64_t> DateFromHeaderLine(std::string_view line) {
  // A line shorter than the five characters of "date:" cannot carry the header.
  if (line.size() < 5) return std::nullopt;
  static constexpr std::string_view kName = "date:";
  // Matches the header name case-insensitively, so "Date:" and "DATE:" both count.
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
  }
  std::string value(line.substr(kName.size()));
  // The rest of the line, leading space included, goes to curl_getdate, which returns -1 for text
  // it cannot read.
  return static_cast<std::int64_t>(curl_getdate(value.c_str(), nullptr));
}

void OnManifestHeader(const std::string& line) {
  // Each matching header line overwrites server_date, so the last Date line wins.
  if (auto date = DateFromHeaderLine(line)) RemoteManifest().server_date = *date;
}

void HandleManifestDownload(const fs::path& path, bool success) {
  if (success) {
    // The parse result is not passed on; FetchUpdateManifest judges success by whether version is
    // non-empty afterwards.
    ParseManifest(path, RemoteManifest());
  } else {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "Could not download manifest file");
  }
}

bool RollbackDue(const UpdateManifest& manifest) {
  // An unknown server date (0, or the -1 that curl_getdate gives for unreadable text) never makes
  // a rollback due.
  return manifest.server_date > 0 && manifest.rollback_time > manifest.server_date;
}

bool FetchUpdateManifest() {
  Downloader& downloader = Downloader::Instance();
  if (!NetworkRouteAvailable(downloader)) {
    RAVO_LOG_AS(kUpdaterSharedUnit, kLogError, "No internet connection; cannot check update");
    return false;
  }
  fs::path folder;
  // Only the own-store platform sets a download folder; elsewhere it stays empty.
  if (IsOwnStorePlatform()) folder = DefaultDownloadFolder(downloader) / "KXUPD";
  std::string url = ManifestUrl();
  RAVO_LOG_AS(kUpdaterSharedUnit, kLogInfo, "Manifest URL: {}", url);
  DownloadRequest request;
  request.OnHeader = &OnManifestHeader;
  request.OnComplete = &HandleManifestDownload;
  request.Folder = folder;
  // Starts from byte 0 instead of resuming a partial file.
  request.ResumeOffset = 0;
  request.Quiet = true;
  request.Attempts = 4;
  // The same bound that ReadJsonFile applies when it reads the file.
  request.MaxBytes = static_cast<std::int64_t>(platform::kMaxDocumentBytes);
  // Every start fetches the manifest, many at a time: one would read another's half-written file.
  request.Private = true;
  bool downloaded = DownloadToFolder(downloader, url, std::move(request));
  // Reads the record after the download; a failed parse leaves its earlier contents, including a
  // version from an earlier fetch, in place.
  return downloaded && !RemoteManifest().version.empty();
}

}  // namespace ravo
