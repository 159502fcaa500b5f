// A small key-value store of texts kept as a JSON object in memory and, when it
// has a file, saved as jsoncpp's styled JSON text. Changes can be grouped in a
// batch that becomes visible and is saved once when committed.
//
// No lock: each instance is used by one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

namespace ravo {

class SettingsFile {
 public:
  using Listener = std::function<void(SettingsFile&, const std::string& key)>;

  SettingsFile() = default;
  virtual ~SettingsFile() = default;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  // Parses the file (any valid JSON, comments allowed) into the root and
  // remembers `path` even when the file is missing or unparsable; those leave
  // the root as the reader left it and raise nothing. Anything but a regular
  // file of at most platform::kMaxDocumentBytes is ignored with a log line,
  // never waited for, as is a text that is empty, unparsable, not UTF-8 or
  // nested too deep (platform/json_text.h). Throws std::logic_error("Cannot
  // load during a batch") while a batch is open. Anything at the path but a
  // regular file of the user (a FIFO, a folder, a link, another user's file)
  // is not read ("Ignoring settings file "<path>": it is a FIFO", once).
  virtual void Load(const std::filesystem::path& path);

  // Replaces the file at the remembered path / at `path` with the styled text
  // of the root (binary; a private temporary file renamed over it, so a
  // failure keeps the old file whole; an odd entry there is replaced, a
  // folder fails the save). Does nothing during a batch or when
  // the root has no member. Throws std::runtime_error("Could not open file")
  // when the file cannot be created (an empty path included), or "Could not
  // write file: <reason>" when writing or replacing it failed.
  virtual void Save();
  virtual void Save(const std::filesystem::path& path);

  // Batch: changes go to a copy while reads still see the root; Commit makes
  // the copy the root and then saves (the values stay even when the save
  // throws); Cancel drops the copy. Begin during a batch does nothing.
  virtual void BeginBatch();
  virtual void CancelBatch();
  virtual void CommitBatch();

  // Reads the root only. False when the key is absent or the root is no
  // object; else the value as text (numbers and booleans in text form, null
  // as ""). A member that is an array or object throws Json::LogicError.
  bool GetString(const std::string& key, std::string& out) const;

  // Sets the key in the batch copy while a batch is open, else in the root (a
  // target that is no object starts again as an empty object); then calls the
  // listeners in the order added.
  void SetString(const std::string& key, const std::string& text);

  // Removes the key from the batch copy or the root, but only when the root
  // has it.
  void Remove(const std::string& key);

  void AddListener(Listener listener);

  bool InBatch() const { return inBatch_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  Json::Value root_;
  Json::Value batch_;
  bool inBatch_ = false;
  std::filesystem::path path_;
  std::vector<Listener> listeners_;
};

// A settings file that never touches the disk: Save does nothing, so a commit
// cannot fail. Its values last for the run.
class MemorySettingsFile : public SettingsFile {
 public:
  void Load(const std::filesystem::path& path) override;
  void Save() override {}
  void Save(const std::filesystem::path&) override {}
};

// The user's remembered language: "locale.json" with the key "locale",
// loaded by GetLocale.
SettingsFile& LocaleSettings();

// The foreground update's memory: "skip_remote_version" (the remote version
// the user declined) and "version" (the version of a completed foreground
// install). Kept in memory only; a declined version lasts for the run.
SettingsFile& UpdateSettings();

}  // namespace ravo
