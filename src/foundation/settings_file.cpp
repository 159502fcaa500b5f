#include "foundation/settings_file.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <json/writer.h>

#include "foundation/jsoncpp_text.h"
#include "foundation/logger.h"
#include "platform/file_io.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

// jsoncpp marks its styled writer deprecated; the file format is exactly
// that writer's output, so it stays.
std::string StyledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

// A root that is valid JSON but no object (a hand-edited array, a number)
// counts as empty settings.
Json::Value& ObjectTarget(Json::Value& target) {
  if (!target.isObject()) target = Json::Value(Json::objectValue);
  return target;
}

}  // namespace

void SettingsFile::Load(const fs::path& path) {
  if (inBatch_) throw std::logic_error("Cannot load during a batch");
  // Whatever sits at the path (a folder, a FIFO, a device, a link, a huge
  // file) is read without blocking and only when it is a small regular file
  // of the user; anything else counts as no file, and the next save puts the
  // program's file in its place.
  platform::ReadFileResult read = platform::ReadOwnFile(path);
  if (!read.oddEntry.empty()) {
    RAVO_LOG_ONCE(kLogError, "Ignoring settings file \"{}\": it is {}", path.string(), read.oddEntry);
  } else if (read.status == platform::ReadFileStatus::kOk) {
    // Parsed straight into the root: a damaged file keeps what was read of it.
    const platform::JsonTextStatus status = ParseJsonCppText(read.bytes, root_);
    if (status != platform::JsonTextStatus::kOk) {
      RAVO_LOG(kLogError, "Ignoring damaged settings file \"{}\": {}", path.string(),
               platform::DescribeJsonText(status));
    }
  } else if (read.damaged()) {
    RAVO_LOG(kLogError, "Ignoring damaged settings file \"{}\": {}", path.string(),
             platform::DescribeReadFailure(read));
  }
  path_ = path;
}

void SettingsFile::Save() { Save(path_); }

void SettingsFile::Save(const fs::path& path) {
  if (inBatch_) return;
  if (!(root_.isObject() || root_.isArray()) || root_.empty()) return;
  if (path.empty()) throw std::runtime_error("Could not open file");
  // A new file replaces the old one in one step: a failed write keeps the
  // settings that were there.
  platform::AtomicFileWriter out(path);
  if (!out.ok()) throw std::runtime_error("Could not open file");
  if (!out.Write(StyledText(root_)) || !out.Commit()) {
    throw std::runtime_error(std::string("Could not write file: ") + std::strerror(out.error()));
  }
}

void SettingsFile::BeginBatch() {
  if (inBatch_) return;
  batch_ = root_;
  inBatch_ = true;
}

void SettingsFile::CancelBatch() {
  if (!inBatch_) return;
  batch_ = Json::Value();
  inBatch_ = false;
}

void SettingsFile::CommitBatch() {
  if (!inBatch_) return;
  root_ = batch_;
  batch_ = Json::Value();
  inBatch_ = false;
  Save();
}

bool SettingsFile::GetString(const std::string& key, std::string& out) const {
  if (!root_.isObject() || !root_.isMember(key)) return false;
  out = root_[key].asString();
  return true;
}

void SettingsFile::SetString(const std::string& key, const std::string& text) {
  Json::Value& target = ObjectTarget(inBatch_ ? batch_ : root_);
  target[key] = text;
  for (auto& listener : listeners_) listener(*this, key);
}

void SettingsFile::Remove(const std::string& key) {
  if (!root_.isObject() || !root_.isMember(key)) return;
  Json::Value& target = inBatch_ ? batch_ : root_;
  if (target.isObject()) target.removeMember(key);
}

void SettingsFile::AddListener(Listener listener) { listeners_.push_back(std::move(listener)); }

void MemorySettingsFile::Load(const fs::path&) {
  if (InBatch()) throw std::logic_error("Cannot load during a batch");
}

SettingsFile& LocaleSettings() {
  static SettingsFile instance;
  return instance;
}

SettingsFile& UpdateSettings() {
  static MemorySettingsFile instance;
  return instance;
}

}  // namespace ravo
