#include "foundation/vault.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/memory_stream.h"
#include "foundation/paths.h"
#include "foundation/system_info.h"
#include "foundation/text.h"
#include "platform/checked_mutex.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/notes.h"
#include "ziparchive/compression_method.h"
#include "ziparchive/zip_archive.h"

namespace ravo {

namespace fs = std::filesystem;
using ziparchive::ZipArchive;

namespace vault_detail {

// The lines an access logs, written when it ends: declared before the
// access's locks are taken, it is destroyed, and writes, after they are
// released (also when the access throws). The log takes locks of its own and
// writes a file; no line is written while the container is held. (Outside the
// unnamed namespace: Vault::Scope holds one.)
class AccessLog {
 public:
  AccessLog() = default;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  ~AccessLog() {
    for (const Line& line : lines_) {
      if (line.once) {
        Logger::Instance().WriteOnce(kLogError, __FILE__, line.sourceLine, line.text);
      } else {
        Logger::Instance().Write(kLogError, __FILE__, line.sourceLine, line.text);
      }
    }
  }

  // An ERROR line from `sourceLine` of this file, as the main log's macro
  // would write it there.
  template <typename... Args>
  void Error(int sourceLine, fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back({sourceLine, fmt::format(format, std::forward<Args>(args)...), false});
  }
  // The same, told once per process.
  template <typename... Args>
  void ErrorOnce(int sourceLine, fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back({sourceLine, fmt::format(format, std::forward<Args>(args)...), true});
  }

 private:
  struct Line {
    int sourceLine;
    std::string text;
    bool once;
  };
  std::vector<Line> lines_;
};

}  // namespace vault_detail

using vault_detail::AccessLog;

namespace {

constexpr char kZipHeader[5] = {'P', 'K', '\x03', '\x04', '\x0A'};
// An archive without entries is its 22-byte end record; a container that is
// larger and still shows no entry has lost its directory.
constexpr std::uintmax_t kEmptyArchiveBytes = 22;
// Far above any entry the program keeps; a damaged record cannot make a read
// allocate gigabytes.
constexpr std::size_t kMaxEntryBytes = 64u * 1024 * 1024;
// A real container holds a few entries of a few KiB (tokens, a ticket, the
// cached app configuration, itself a few KiB and never more than a document's
// 4 MiB); no save makes one larger than this (see Scope::Write). A larger file
// is damage, and is set aside before a byte of it is read: finding out that a
// 2 GB file holds no archive would mean reading all of it, in every process.
constexpr std::uintmax_t kMaxContainerBytes = 64u * 1024 * 1024;
// What a save adds besides the entries' data: a local and a central record
// per entry (with its name twice) and the end record.
constexpr std::uintmax_t kRecordBytesPerEntry = 30 + 46;
constexpr std::uintmax_t kEndRecordBytes = 22;

// Writes the five bytes over the start of an existing file of the user;
// false when it cannot be opened for writing. Never through a link, never
// waiting on a FIFO.
bool OverwriteHeader(const fs::path& file, const char (&bytes)[5]) {
  platform::OutputFile out;
  return out.Open(file, platform::OutputFile::Mode::kOverwriteExisting) &&
         out.Write(std::string_view(bytes, sizeof bytes)) && out.Close();
}

// An archive without a file: what the vault holds when its container is
// missing or is no file of the program. Its first save creates the file.
std::shared_ptr<ZipArchive> EmptyArchive() { return ZipArchive::FromStream(nullptr, false); }

// Keeps an unusable container beside as "<name>.bad" (replacing an older one)
// so that its bytes stay for recovery and no later access meets it again.
// `what` says what it is ("unreadable").
void SetAside(const fs::path& container, const std::string& what, AccessLog& log) {
  std::error_code ec;
  fs::path kept = container;
  kept += ".bad";
  fs::rename(container, kept, ec);
  if (ec) {
    log.Error(__LINE__, "Vault container {} is {} and is dropped: {}", container.string(), what, ec.message());
    fs::remove(container, ec);
  } else {
    log.Error(__LINE__, "Vault container {} was {}; kept as {}", container.string(), what, kept.string());
  }
}

std::shared_ptr<ZipArchive> OpenArchive(const fs::path& file) {
  try {
    return ziparchive::open_zip_file(file.u16string());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The unmask step, keeping the archive it opened. A container that does not
// read back as an archive, or reads as one without entries although it holds
// more than an empty archive, has lost its directory; its bytes still hold
// the entries, so it is set aside and the vault starts empty. So is one
// larger than any vault, unread. Anything at the path that is not a regular
// file of the user (a FIFO, a folder, a link, another user's file) is not
// the vault: it is left alone (a save renames over it) and the vault reads as
// empty, as without a container. `bytes` is set to the container's size.
std::shared_ptr<ZipArchive> OpenUnmasked(const fs::path& container, std::uintmax_t& bytes, AccessLog& log) {
  bytes = 0;
  if (const std::string odd = platform::OddEntryAt(container); !odd.empty()) {
    log.ErrorOnce(__LINE__, "Ignoring vault container \"{}\": it is {}", container.string(), odd);
    return EmptyArchive();
  }
  std::error_code ec;
  const std::uintmax_t size = fs::exists(container, ec) ? fs::file_size(container, ec) : 0;
  if (!ec && size > kMaxContainerBytes) {
    SetAside(container, fmt::format("larger than any vault ({} bytes)", size), log);
  } else if (fs::exists(container, ec)) {
    // A container of an older run may still be readable by others; saves
    // keep the mode they find, so it is narrowed once here.
    platform::MakePrivateFile(container);
    if (!OverwriteHeader(container, kZipHeader)) return nullptr;
    auto archive = OpenArchive(container);
    if (archive && (archive->CountEntries() > 0 || size <= kEmptyArchiveBytes)) {
      bytes = size;
      return archive;
    }
    archive.reset();
    SetAside(container, "unreadable", log);
  }
  // A missing container is created empty, private to the user from its first
  // byte: it is the program's private store.
  platform::MakePrivateFile(container);
  return OpenArchive(container);
}

std::string StatusText(std::int32_t status) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(status)); }

std::string Record(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string record(4, '\0');
  for (int i = 0; i < 4; ++i) record[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return record + text;
}

// The payload of a decrypted record; nullopt unless its length prefix matches.
std::optional<std::string> RecordPayload(const CipherBytes& plain) {
  if (plain.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(plain[i]) << (8 * i);
  if (plain.size() - 4 != n) return std::nullopt;
  return std::string(plain.begin() + 4, plain.end());
}

// The entry's raw data; nullopt (logged) when it cannot be read whole.
std::optional<CipherBytes> ReadEntryData(ziparchive::ZipArchiveEntry& entry, AccessLog& log) {
  const std::size_t size = entry.UncompressedSize();
  if (size > kMaxEntryBytes) {
    log.Error(__LINE__, "Vault entry is damaged: it claims {} bytes", size);
    return std::nullopt;
  }
  std::istream* stream = entry.OpenDataStream();
  CipherBytes data(size);
  if (stream != nullptr) stream->read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
  const bool whole = stream != nullptr && stream->gcount() == static_cast<std::streamsize>(size);
  entry.DropStreams();
  if (!whole) {
    log.Error(__LINE__, "Vault entry is damaged: its data cannot be read");
    return std::nullopt;
  }
  return data;
}

// The lock of one container name inside this process. The registry is never
// destroyed: a thread still running at exit may take a lock.
platform::CheckedMutex& ContainerMutex(const std::string& name) {
  struct Registry {
    std::mutex mutex;  // guards the map only
    std::map<std::string, std::unique_ptr<platform::CheckedMutex>> byName;
  };
  static auto* registry = new Registry;
  std::lock_guard lock(registry->mutex);
  auto& slot = registry->byName[name];
  if (!slot) slot = std::make_unique<platform::CheckedMutex>("vault container");
  return *slot;
}

// Adds and saves the entry as WriteVaultBlob does, its lines going to `log`.
bool SaveBlob(const fs::path& container, std::shared_ptr<ZipArchive>& archive, const std::string& key,
              const CipherBytes& bytes, AccessLog& log) {
  auto entry = archive->AddNewEntry(key);
  if (!entry) {
    log.Error(__LINE__, "Vault entry name is not usable");
    return false;
  }
  // Encoded at once, so the stream over the caller's bytes is done with
  // before it goes out of scope.
  MemoryIStream source(bytes.data(), bytes.size());
  if (!entry->AttachSource(&source, std::make_shared<ziparchive::StoreMethod>(), ziparchive::kEncodeNow)) {
    log.Error(__LINE__, "Vault entry data cannot be stored");
    return false;
  }
  try {
    ziparchive::save_zip_file(archive, container.u16string());
  } catch (const std::exception& e) {
    log.Error(__LINE__, "Could not save vault container {}: {}", container.string(), e.what());
    return false;
  }
  return true;
}

// Takes group and other access away from the vault's own folders, `ownFrom`
// down to `folder`: an older install made them readable by everyone (0755),
// and they hold the user's private store. A folder of another user, or a
// link in a folder's place, is left as it is.
void NarrowOwnFolders(const fs::path& folder, const fs::path& ownFrom) {
  std::vector<fs::path> own;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    own.push_back(at);
    if (at == ownFrom || at == at.parent_path()) break;
  }
  // Only when `ownFrom` is `folder` or one of its parents; else `folder` alone.
  if (own.back() != ownFrom) own.resize(1);
  // EnsurePrivateFolder narrows only a real folder of this user.
  for (auto it = own.rbegin(); it != own.rend(); ++it) platform::EnsurePrivateFolder(*it);
}

std::mutex g_processVaultMutex;  // guards g_processVault
std::shared_ptr<Vault> g_processVault;

}  // namespace

bool UnmaskVaultHeader(const fs::path& container) {
  AccessLog log;
  std::uintmax_t bytes = 0;
  if (!platform::CreatePrivateFolders(container.parent_path())) return false;
  const std::shared_ptr<ZipArchive> archive = OpenUnmasked(container, bytes, log);
  return archive != nullptr && archive->File() != nullptr;
}

bool WriteVaultBlob(const fs::path& container, std::shared_ptr<ZipArchive>& archive, const std::string& key,
                    const CipherBytes& bytes) {
  AccessLog log;
  return SaveBlob(container, archive, key, bytes, log);
}

void MaskVaultHeader(const fs::path& container) {
  std::error_code ec;
  if (fs::exists(container, ec)) OverwriteHeader(container, kVaultMask);
}

// One access: the container's locks, the unmasked container with its archive
// and the open cipher, from construction to destruction. Construction throws
// "Cannot open vault" (after releasing what it took) when any of it fails.
// Its lines go to `log`, which outlives it.
class Vault::Scope {
 public:
  Scope(Vault& vault, const std::string& fileName, AccessLog& log)
      : log_(log), nameLock_(ContainerMutex(fileName)) {
    fs::path folder;
    fs::path ownFrom;
    platform::WString keyName;
    platform::DWORD timeout = 0;
    {
      std::lock_guard lock(vault.settingsMutex_);
      folder = vault.folder_;
      ownFrom = vault.ownFrom_;
      keyName = vault.keyName_;
      cipher_ = vault.injectedCipher_;
      timeout = vault.lockTimeoutMs_;
    }
    if (folder.empty()) Fail("no folder is set");
    // New folders are the user's alone, as the logs' are.
    errno = 0;
    if (!platform::CreatePrivateFolders(folder)) {
      Fail(fmt::format("cannot create {}: {}", folder.string(), errno != 0 ? std::strerror(errno) : "not a folder"));
    }
    NarrowOwnFolders(folder, ownFrom);
    const fs::path container = folder / fileName;
    fs::path lockFile = container;
    lockFile += ".lock";
    fileLock_.emplace(lockFile, timeout);
    if (!fileLock_->held()) {
      Fail(fmt::format("cannot lock {}: {}", lockFile.string(),
                       std::error_code(fileLock_->error(), std::system_category()).message()));
    }

    archive_ = OpenUnmasked(container, containerBytes_, log_);
    if (!archive_) Fail(fmt::format("{} cannot be opened", container.string()));
    container_ = container;

    if (!cipher_) cipher_ = std::make_shared<KspRsaCipher>();
    if (!cipher_->Open(keyName, false)) Fail(fmt::format("its key cannot be opened (status {})", StatusText(cipher_->LastStatus())));
  }

  ~Scope() { Release(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool Read(const std::string& key, std::string& text) {
    auto entry = archive_->FindEntry(key);
    if (!entry) return false;
    std::optional<CipherBytes> data = ReadEntryData(*entry, log_);
    if (!data) return false;
    CipherBytes plain;
    if (!cipher_->DecryptBytes(*data, plain)) {
      log_.Error(__LINE__, "Vault entry cannot be decrypted with this key (status {})",
                 StatusText(cipher_->LastStatus()));
      return false;
    }
    std::optional<std::string> payload = RecordPayload(plain);
    if (!payload) {
      log_.Error(__LINE__, "Vault entry is damaged: its length does not match");
      return false;
    }
    text = std::move(*payload);
    return true;
  }

  bool Write(const std::string& key, const std::string& text) {
    CipherBytes cipherText;
    if (text.size() <= kMaxEntryBytes) {
      const std::string record = Record(text);
      if (!cipher_->EncryptBytes(CipherBytes(record.begin(), record.end()), cipherText)) {
        log_.Error(__LINE__, "Could not encrypt vault entry (status {})", StatusText(cipher_->LastStatus()));
        return false;
      }
    }
    // What a read would refuse is not written: an entry past its bound, or
    // one that would make the container larger than any vault (counted as if
    // the old entry stayed).
    const std::uintmax_t grown =
        containerBytes_ + cipherText.size() + kRecordBytesPerEntry + 2 * key.size() + kEndRecordBytes;
    if (text.size() > kMaxEntryBytes || cipherText.size() > kMaxEntryBytes || grown > kMaxContainerBytes) {
      log_.Error(__LINE__, "Vault entry of {} bytes is too large", text.size());
      return false;
    }
    // The old entry goes and the new one comes in the same save: the
    // container on disk always holds one of the two.
    archive_->DeleteEntry(key);
    return SaveBlob(container_, archive_, key, cipherText, log_);
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) {
    log_.Error(__LINE__, "Cannot open vault: {}", reason);
    Release();
    throw std::runtime_error("Cannot open vault");
  }

  void Release() {
    cipher_.reset();
    archive_.reset();  // closes the container before it is masked
    if (!container_.empty()) MaskVaultHeader(container_);
    container_.clear();
    fileLock_.reset();
  }

  AccessLog& log_;
  std::lock_guard<platform::CheckedMutex> nameLock_;
  std::optional<platform::ExclusiveFileLock> fileLock_;
  std::shared_ptr<VaultCipher> cipher_;
  std::shared_ptr<ZipArchive> archive_;
  std::uintmax_t containerBytes_ = 0;  // the container's size when it was opened
  fs::path container_;  // set while the container is unmasked
};

void Vault::SetLocation(const fs::path& folder, const platform::WString& keyName, const fs::path& ownFrom) {
  std::lock_guard lock(settingsMutex_);
  folder_ = folder;
  ownFrom_ = ownFrom.empty() ? folder : ownFrom;
  keyName_ = keyName;
}

void Vault::SetCipher(std::shared_ptr<VaultCipher> cipher) {
  std::lock_guard lock(settingsMutex_);
  injectedCipher_ = std::move(cipher);
}

void Vault::SetLockTimeout(platform::DWORD milliseconds) {
  std::lock_guard lock(settingsMutex_);
  lockTimeoutMs_ = milliseconds;
}

fs::path Vault::Folder() const {
  std::lock_guard lock(settingsMutex_);
  return folder_;
}

// The access's lines, and the notes the platform makes on its way (a lock
// file, a key file or a save that meets an odd entry), come after the
// container's locks are released: first the notes, then the lines.
bool Vault::ReadEntry(const std::string& fileName, const std::string& key, std::string& text) {
  AccessLog log;
  platform::DeferNotes notes;
  Scope scope(*this, fileName, log);
  return scope.Read(key, text);
}

bool Vault::WriteEntry(const std::string& fileName, const std::string& key, const std::string& text) {
  AccessLog log;
  platform::DeferNotes notes;
  Scope scope(*this, fileName, log);
  return scope.Write(key, text);
}

std::shared_ptr<Vault> ProcessVault() {
  std::lock_guard lock(g_processVaultMutex);
  return g_processVault;
}

void SetProcessVault(std::shared_ptr<Vault> vault) {
  std::lock_guard lock(g_processVaultMutex);
  g_processVault = std::move(vault);
}

std::shared_ptr<Vault> CreateProcessVault() {
  auto vault = std::make_shared<Vault>();
  const DeploymentSettings settings = DeploymentSettings::Current();
  fs::path folder = UserDataFolder(fs::path(std::string(ProductFolderName)));
  // Without a user data folder the vault has no place: a relative folder
  // would put it wherever the program was started.
  fs::path ownFrom;
  if (!folder.empty()) {
    ownFrom = folder / "data";
    folder = ownFrom / "prod";
  }
  platform::WString keyName = Utf8ToUtf16(settings.vaultKeyName);
  if (IsRunningUnderWine()) {
    // Wine has no usable key storage: its own container, keyed by the AES key.
    vault->SetCipher(std::make_shared<AesEcbCipher>());
    if (!folder.empty()) folder /= "wine";
    keyName = Utf8ToUtf16(settings.vaultAesKey);
  }
  vault->SetLocation(folder, keyName, ownFrom);
  SetProcessVault(vault);
  return vault;
}

}  // namespace ravo
