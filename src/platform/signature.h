// Authenticode stand-in: signatures appended to the file they sign.
//
// Windows keeps a program's signature in its PE security directory. Here a
// signed file is
//   [content][DER CMS SignedData, detached, over content][u32 LE length of the DER][8-byte magic]
// An ELF loader ignores trailing bytes, so a signed program still runs. The
// calls keep the shape of the Windows ones that signature inspection makes;
// all of them are thread-safe. A file is read through InputFile (never
// waiting on a FIFO); its content is digested as it streams from the disk
// and never held whole, and only the signature object is read into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace ravo::platform {

class InputFile;

using LONG = std::int32_t;

inline constexpr std::string_view kSignatureMagic{"RAVOSIG1", 8};
// The length field and the magic that follow the DER signature.
inline constexpr std::size_t kSignatureTrailerBytes = 12;

// WinVerifyTrust results (LONG values of the HRESULTs Windows returns).
inline constexpr LONG TRUST_SUCCESS = 0;
inline constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
inline constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
inline constexpr LONG TRUST_E_FAIL = static_cast<LONG>(0x800B010Bu);
inline constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
inline constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
inline constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
inline constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009u;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;

// Where a file splits into content and signature; nullopt when the file
// carries no well-formed trailer. A signature is only valid when its area
// holds exactly one DER object and nothing else.
struct SignatureLayout {
  std::uint64_t contentBytes = 0;
  std::uint64_t signatureBytes = 0;
};
std::optional<SignatureLayout> LocateSignature(std::string_view fileBytes);

// Issuer and serial number of one signer (what CMSG_SIGNER_INFO_PARAM gives).
struct SignerId {
  std::vector<unsigned char> issuerDer;
  std::vector<unsigned char> serialDer;
};

// The signed message of a file together with its certificate store, as
// CryptQueryObject hands out HCRYPTMSG and HCERTSTORE. Move-only; frees both.
class SignedMessage {
 public:
  SignedMessage(SignedMessage&&) noexcept;
  SignedMessage& operator=(SignedMessage&&) noexcept;
  ~SignedMessage();

  // CryptMsgGetParam(CMSG_SIGNER_INFO_PARAM, index): nullopt past the last signer.
  std::optional<SignerId> SignerInfo(DWORD index) const;

  // CertFindCertificateInStore(CERT_FIND_SUBJECT_CERT): the DER of the
  // certificate in the message's store with that issuer and serial number;
  // nullopt (last error CRYPT_E_NOT_FOUND) when the store does not hold it.
  std::optional<std::vector<unsigned char>> FindSubjectCertificate(const SignerId& signer) const;

 private:
  friend std::optional<SignedMessage> CryptQueryObject(const InputFile& file);
  struct Impl;
  explicit SignedMessage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// CryptQueryObject(CERT_QUERY_OBJECT_FILE, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
// CERT_QUERY_FORMAT_FLAG_BINARY): only an embedded signature is accepted; a
// file without one gives nullopt with last error CRYPT_E_NO_MATCH.
std::optional<SignedMessage> CryptQueryObject(const std::filesystem::path& file);
// The same for a file the caller has open (reads its trailer and signature only).
std::optional<SignedMessage> CryptQueryObject(const InputFile& file);

// The trust anchors of WinVerifyTrust: the system's root store, plus the extra
// CA file that the deployment settings name (tests and the demo use it).
struct TrustAnchors {
  bool systemRoots = true;
  std::filesystem::path extraCaFile;
};

// WinVerifyTrust(WINTRUST_ACTION_GENERIC_VERIFY_V2, WTD_CHOICE_FILE,
// WTD_UI_NONE, WTD_REVOKE_NONE): 0 when the signature covers the content
// exactly, every signer's certificate chains to an anchor and carries the
// code-signing extended key usage; otherwise the Windows error of the first
// failure found (TRUST_E_FAIL when the file could not be read through). No
// revocation checking. Never throws. The anchors are read once and kept
// until other anchors are asked for or the extra CA file changes. A file is
// verified once per process: its outcome is kept for the file's identity
// (device, inode, size, modification and change times) and the anchors,
// unless its times are too recent to tell a later change apart.
LONG WinVerifyTrust(const std::filesystem::path& file, const TrustAnchors& anchors);
// The same with the file's handle given (WINTRUST_FILE_INFO's hFile): the
// file the caller has open is the one checked.
LONG WinVerifyTrust(const InputFile& file, const TrustAnchors& anchors);

// Content bytes this process has read to verify signatures: a file that is
// verified once more than it should shows here (tests and benchmarks).
std::uint64_t DigestedContentBytes();

// signtool's part: writes `target` as a signed copy of `source`, signed with the
// PEM private key and certificate; `chainFile` (optional) adds intermediate
// certificates to the signature. A signature already on `source` is replaced.
// The copy keeps the source's permission bits. On failure `error` says why.
bool SignFileCopy(const std::filesystem::path& source, const std::filesystem::path& target,
                  const std::filesystem::path& keyFile, const std::filesystem::path& certFile,
                  const std::filesystem::path& chainFile, std::string* error);

}  // namespace ravo::platform
