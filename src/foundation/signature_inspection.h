// Whether a file carries a valid signature made with one of our signer
// certificates. Callers decide what a "no" means (skip a folder, refuse to
// start, report an error). Nothing is logged; nothing is thrown. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ravo {

// Accepted signer certificates as thumbprint texts, each compared whole and
// case-sensitively. Built from the deployment setting RAVO_SIGNER_THUMBPRINTS.
using SignerThumbprintList = std::vector<std::string>;
SignerThumbprintList BuildSignerThumbprintList();

// The thumbprint text of a certificate: the SHA-256 of its DER bytes as
// lower-case hex, two digits per byte, taken from the LAST digest byte to the
// first (so it is the reverse of the usual fingerprint's byte order).
std::string CertificateThumbprint(const std::vector<unsigned char>& certificateDer);

// The trust check alone: the signature covers the file, chains to a trust
// anchor (system roots plus RAVO_EXTRA_CA_FILE) and allows code signing.
bool VerifyEmbeddedSignature(const std::filesystem::path& path);

// True when the path names a regular file with a valid embedded signature
// whose first signer's certificate thumbprint is in `signers` (by default the
// deployment's list). Every failure, an exception included, gives false.
// The file is opened once (never waiting on a FIFO) and its content read
// once at most, as it streams; a file checked before in this process and
// unchanged since is not read again.
bool InspectSignature(const std::filesystem::path& path);
bool InspectSignature(const std::filesystem::path& path, const SignerThumbprintList& signers);

}  // namespace ravo
