// The protected local store: named text entries, each encrypted with a
// VaultCipher, kept together in one container file ("user.dat").
//
// The container is a zip archive of stored entries (name = the entry's key,
// data = the cipher text of a 4-byte little-endian length and the text) whose
// first five bytes on disk are "bvx2" 01 instead of the zip's 50 4B 03 04 0A;
// the zip bytes are put back only while an access runs. Each access takes the
// container's lock (a mutex per container name in this process and a lock
// file beside the container across processes), opens the cipher, does its
// work and masks the file again; nothing stays open between accesses. A write
// saves the archive once through a temporary file, so a failed write leaves
// the container as it was. The container is the user's alone (0600, its
// folders 0700, as the logs); one found readable by others is narrowed at its
// next access, and so are the vault's own folders. Anything at the
// container's path that is not a regular file of the user (a FIFO, a folder,
// a link, another user's file) is not the vault: it is never written nor
// waited on, the vault reads as empty (logged once), and the next write's
// save replaces it (a folder fails the save). A container larger than any
// vault (64 MiB) is damage: it is set aside unread, as an unreadable one is.
// What an access logs is written once it has released the container's locks.
//
// Thread-safe. A thread must not nest two accesses to one container.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/vault_cipher.h"
#include "platform/types.h"

namespace ziparchive {
class ZipArchive;
}

namespace ravo {

// The container that every caller uses.
inline constexpr const char* kVaultContainerName = "user.dat";

// The byte-exact container header on disk between accesses.
inline constexpr char kVaultMask[5] = {'b', 'v', 'x', '2', '\x01'};

class Vault {
 public:
  Vault() = default;
  virtual ~Vault() = default;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The container folder and the key name handed to the cipher's Open.
  // `ownFrom` is the outermost folder that belongs to the vault alone:
  // `folder` (when empty) or one of its parents; each folder from there down
  // to `folder` is kept private (0700) at every access.
  void SetLocation(const std::filesystem::path& folder, const platform::WString& keyName,
                   const std::filesystem::path& ownFrom = {});
  // A cipher used instead of a new KspRsaCipher at every access. It serves
  // one access at a time as long as all accesses use one container name.
  void SetCipher(std::shared_ptr<VaultCipher> cipher);
  // How long an access waits for another process's access to end (10 s).
  void SetLockTimeout(platform::DWORD milliseconds);

  // True with `text` set when the entry `key` exists and decrypts to a valid
  // record; false (logged unless the entry is just absent) otherwise. Throws
  // std::runtime_error "Cannot open vault" when the container, its lock or
  // the cipher cannot be opened (logged with the reason).
  bool ReadEntry(const std::string& fileName, const std::string& key, std::string& text);
  // Replaces (or adds) the entry `key`. False, logged, with the container
  // unchanged when encryption or the save fails. Throws as ReadEntry.
  bool WriteEntry(const std::string& fileName, const std::string& key, const std::string& text);

  std::filesystem::path Folder() const;

 private:
  class Scope;

  mutable std::mutex settingsMutex_;  // guards the three settings below
  std::filesystem::path folder_;
  std::filesystem::path ownFrom_;
  platform::WString keyName_;
  std::shared_ptr<VaultCipher> injectedCipher_;
  platform::DWORD lockTimeoutMs_ = 10000;
};

// Puts the zip bytes back at the start of an existing container (narrowed
// to 0600); a missing one is created empty, 0600. A container that has lost
// its directory (it does not read as an archive, or shows no entry though it
// holds more than an empty archive) or is larger than any vault is moved to
// "<name>.bad" and replaced by an empty one, logged. True when the path now
// holds a readable archive; false for anything but a regular file of the
// user there, which is left alone. Creates missing folders (0700). Never
// throws.
bool UnmaskVaultHeader(const std::filesystem::path& container);
// Writes the "bvx2" 01 mask over the first five bytes of an existing file of
// the user (a shorter file grows to five bytes); a missing file stays
// missing, anything else at the path is left alone.
void MaskVaultHeader(const std::filesystem::path& container);

// Adds the entry `key` holding `bytes` as they are (stored, method 0) to the
// unmasked container's open `archive` and saves the archive to `container`;
// a successful save spends the archive and releases `archive`. False, logged,
// when the entry cannot be made or encoded or the save fails; the save goes
// through a temporary file, so the container then stays as it was.
bool WriteVaultBlob(const std::filesystem::path& container, std::shared_ptr<ziparchive::ZipArchive>& archive,
                    const std::string& key, const CipherBytes& bytes);

// The vault of this process; null until the start-up sequence has made it.
std::shared_ptr<Vault> ProcessVault();
void SetProcessVault(std::shared_ptr<Vault> vault);

// Makes the process's vault as the start-up sequence sets it up: folder
// UserDataFolder("RAVO Launcher")/"data"/"prod" (the vault owns "data" and
// below) with the key storage cipher and the vault key name setting; under Wine a further "wine" folder and the
// AES cipher keyed by the AES key setting. No user data folder: a vault
// without folder, whose every access fails to open.
std::shared_ptr<Vault> CreateProcessVault();

}  // namespace ravo
