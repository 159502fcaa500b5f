/*
 * Answers registry reads from a JSON file, with a table of built-in keys as a fallback.
 * RegGetValueW and RegGetValueA both pass to Get, which rejects any root but HKEY_LOCAL_MACHINE.
 * Get then has LookUp find the stored entry and has Encode turn it into a type and bytes, before
 * it applies the type filter and the caller's buffer rules. LookUp reads the file again on every
 * call and puts key paths on both sides through NormalKey. It uses the built-in table only when
 * the file has no key of that path.
 */
#include "platform/registry.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/unicode.h"

namespace ravo::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Values a current machine reports when the file says nothing of their key.
const json& BuiltInKeys() {
  // Parsed on the first call and kept for the process. Its keys are spelled with a root, like the
  // file's keys, so FindKey normalizes both in the same way.
  static const json keys = json::parse(R"({
    "HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64": {
      "Version": {"type": "REG_SZ", "data": "v14.40.33810.00"},
      "Installed": {"type": "REG_DWORD", "data": 1},
      "Major": {"type": "REG_DWORD", "data": 14},
      "Minor": {"type": "REG_DWORD", "data": 40},
      "Bld": {"type": "REG_DWORD", "data": 33810},
      "Rbld": {"type": "REG_DWORD", "data": 0}
    },
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion": {
      "CurrentVersion": {"type": "REG_SZ", "data": "6.3"},
      "CurrentBuild": {"type": "REG_SZ", "data": "19045"}
    }
  })");
  return keys;
}

// "HKLM\A\B", "hkey_local_machine/a/b/" -> "a\b" in lower case; nullopt for
// another root.
std::optional<std::string> NormalKey(std::string_view key, bool hasRoot) {
  std::string k;
  for (char c : key) {
    // Turns '/' into '\' and lowers only ASCII A to Z; every other byte, UTF-8 sequences included,
    // passes through unchanged.
    char n = c == '/' ? '\\' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Drops a separator at the start or right after another separator, so "HKLM//A" and "\HKLM\A"
    // both become "hklm\a".
    if (n == '\\' && (k.empty() || k.back() == '\\')) continue;
    k.push_back(n);
  }
  while (!k.empty() && k.back() == '\\') k.pop_back();
  // A caller's subkey has no root, so it is only folded and trimmed and never gives nullopt.
  if (!hasRoot) return k;
  for (std::string_view root : {"hklm", "hkey_local_machine"}) {
    if (k == root) return std::string();
    // The root must be followed by a separator, so "hklmx\a" matches neither root and gives
    // nullopt. Example: "HKEY_LOCAL_MACHINE/Software/KX/" becomes
    // "hkey_local_machine\software\kx", which returns "software\kx".
    if (k.size() > root.size() && k.compare(0, root.size(), root) == 0 && k[root.size()] == '\\') {
      return k.substr(root.size() + 1);
    }
  }
  return std::nullopt;
}

// A linear scan over normalized names. When two keys normalize to the same path, the first one in
// the object's key order wins. A document that is not an object finds nothing.
const json* FindKey(const json& keys, const std::string& wanted) {
  if (!keys.is_object()) return nullptr;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    auto k = NormalKey(it.key(), true);
    if (k && *k == wanted) return &it.value();
  }
  return nullptr;
}

// Gives the raw JSON entry for one value, or nullopt; Encode checks the entry's shape later.
std::optional<json> LookUp(std::string_view subKey, std::string_view valueName) {
  auto wanted = NormalKey(subKey, false);
  json file = json::object();
  {
    // A folder, FIFO, device, dangling link or a text that is no JSON object
    // in its place reads as an empty registry, noted for the log; nothing here
    // may block, grow unbounded or recurse without bound.
    const fs::path path = RegistryFilePath();
    ReadFileResult read = ReadRegularFile(path);
    NoteDamagedFile(path, read);
    if (read.status == ReadFileStatus::kOk) {
      JsonTextStatus status = JsonTextStatus::kOk;
      file = ParseJsonText(read.bytes, &status);
      NoteDamagedJsonFile(path, status);
      if (status == JsonTextStatus::kOk && !file.is_object()) NoteDamagedFile(path, "not a JSON object");
    }
    if (!file.is_object()) file = json::object();
  }
  // wanted always holds a value here, since NormalKey without a root never gives nullopt.
  const json* key = FindKey(file, *wanted);
  // The built-in table is used only when the file has no key of that path. A file key that lacks
  // the value therefore hides the built-in value.
  if (!key) key = FindKey(BuiltInKeys(), *wanted);
  if (!key || !key->is_object()) return std::nullopt;
  // Names compare byte by byte, ignoring case, and only when their lengths are equal. So
  // "installed" finds "Installed", but "Install" does not.
  for (auto it = key->begin(); it != key->end(); ++it) {
    if (it.key().size() == valueName.size() &&
        ::strncasecmp(it.key().data(), valueName.data(), valueName.size()) == 0) {
      return it.value();
    }
  }
  return std::nullopt;
}

// Encodes a stored value as registry bytes; false for a malformed entry.
bool Encode(const json& value, bool wide, DWORD& type, std::string& bytes) {
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return false;
  const std::string& t = value["type"].get_ref<const std::string&>();
  bytes.clear();
  if (t == "REG_SZ") {
    type = REG_SZ;
    // A REG_SZ without data yields zero bytes, with no terminator either.
    if (!value.contains("data")) return true;
    if (!value["data"].is_string()) return false;
    const std::string& text = value["data"].get_ref<const std::string&>();
    if (!wide) {
      // Narrow text is the stored UTF-8 plus one NUL, so "6.3" gives 4 bytes.
      bytes = text;
      bytes.push_back('\0');
      return true;
    }
    // The registry holds wide text.
    std::u16string w = ToUtf16(text);
    w.push_back(u'\0');
    // Writes each UTF-16 unit low byte first. "v14.40.33810.00" is 15 units plus the NUL, which
    // makes 32 bytes.
    for (char16_t ch : w) {
      bytes.push_back(static_cast<char>(ch & 0xFF));
      bytes.push_back(static_cast<char>(ch >> 8));
    }
    return true;
  }
  if (t == "REG_DWORD") {
    type = REG_DWORD;
    if (!value.contains("data") || !value["data"].is_number_integer()) return false;
    // The integer is cut to its low 32 bits, and the bytes go out least significant first.
    auto v = static_cast<std::uint32_t>(value["data"].get<std::int64_t>());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return true;
  }
  return false;
}

LONG Get(HKEY root, std::string_view subKey, std::string_view valueName, DWORD flags, DWORD* type, void* data,
         DWORD* bytes, bool wide) {
  if (root != HKEY_LOCAL_MACHINE) return ERROR_FILE_NOT_FOUND;
  auto value = LookUp(subKey, valueName);
  DWORD t = REG_NONE;
  std::string encoded;
  if (!value || !Encode(*value, wide, t, encoded)) return ERROR_FILE_NOT_FOUND;
  // Only the low 16 type bits count, so view flags such as RRF_SUBKEY_WOW6432KEY drop out. Flags
  // with no type bits reject both types.
  const DWORD allowed = flags & RRF_RT_ANY;
  if ((t == REG_SZ && !(allowed & RRF_RT_REG_SZ)) || (t == REG_DWORD && !(allowed & RRF_RT_REG_DWORD))) {
    return ERROR_UNSUPPORTED_TYPE;
  }
  // The type is reported even when the buffer then proves too small.
  if (type) *type = t;
  const auto size = static_cast<DWORD>(encoded.size());
  if (data) {
    // With a non-null buffer, a null or too small size gives ERROR_MORE_DATA and copies nothing.
    // The needed size is written back only when bytes is non-null.
    if (!bytes || *bytes < size) {
      if (bytes) *bytes = size;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, encoded.data(), size);
  }
  // When data is null this is only a size query, which succeeds.
  if (bytes) *bytes = size;
  return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace

fs::path RegistryFilePath() {
  // A non-empty RAVO_REGISTRY_FILE is used as given and wins over the other two choices.
  if (auto file = GetEnvironmentVariable("RAVO_REGISTRY_FILE"); file && !file->empty()) return *file;
  if (auto root = GetEnvironmentVariable("RAVO_PLATFORM_ROOT"); root && !root->empty()) {
    return MachineRoot() / "registry.json";
  }
  fs::path roaming;
  // Gives an empty path when the roaming folder cannot be found.
  if (!SHGetKnownFolderPath(KnownFolder::RoamingAppData, roaming)) return {};
  return roaming / "ravo-platform" / "registry.json";
}

LONG RegGetValueW(HKEY root, WStringView subKey, WStringView valueName, DWORD flags, DWORD* type, void* data,
                  DWORD* bytes) {
  // Names are converted to UTF-8, and wide=true makes REG_SZ data UTF-16LE.
  return Get(root, ToUtf8(subKey), ToUtf8(valueName), flags, type, data, bytes, true);
}

LONG RegGetValueA(HKEY root, std::string_view subKey, std::string_view valueName, DWORD flags, DWORD* type,
                  void* data, DWORD* bytes) {
  return Get(root, subKey, valueName, flags, type, data, bytes, false);
}

}  // namespace ravo::platform
