#include "foundation/signature_inspection.h"

#include <algorithm>

#include "foundation/deployment_settings.h"
#include "foundation/sha256.h"
#include "platform/file_io.h"
#include "platform/signature.h"

namespace ravo {

namespace fs = std::filesystem;

SignerThumbprintList BuildSignerThumbprintList() { return DeploymentSettings::Current().signerThumbprints; }

std::string CertificateThumbprint(const std::vector<unsigned char>& certificateDer) {
  Sha256Digest digest{};
  Sha256(certificateDer.begin(), certificateDer.end(), digest.begin(), digest.end());
  std::reverse(digest.begin(), digest.end());
  return Sha256HashText(digest);
}

namespace {

platform::TrustAnchors DeploymentAnchors() {
  platform::TrustAnchors anchors;
  anchors.extraCaFile = DeploymentSettings::Current().extraCaFile;
  return anchors;
}

}  // namespace

bool VerifyEmbeddedSignature(const fs::path& path) {
  try {
    return platform::WinVerifyTrust(path, DeploymentAnchors()) == platform::TRUST_SUCCESS;
  } catch (...) {
    return false;
  }
}

bool InspectSignature(const fs::path& path) {
  try {
    return InspectSignature(path, BuildSignerThumbprintList());
  } catch (...) {
    return false;
  }
}

bool InspectSignature(const fs::path& path, const SignerThumbprintList& signers) {
  // A failing status query gives false rather than an exception: a caller
  // checking a launcher folder must be able to go on to the next one.
  try {
    // One open serves every step, so the file whose signer is read is the
    // file that is verified; anything but a regular file is refused.
    platform::InputFile file;
    if (path.empty() || file.Open(path) != platform::ReadFileStatus::kOk) return false;
    auto message = platform::CryptQueryObject(file);
    if (!message) return false;
    auto signer = message->SignerInfo(0);
    if (!signer) return false;
    auto certificate = message->FindSubjectCertificate(*signer);
    if (!certificate) return false;
    if (platform::WinVerifyTrust(file, DeploymentAnchors()) != platform::TRUST_SUCCESS) return false;
    std::string thumbprint = CertificateThumbprint(*certificate);
    return std::find(signers.begin(), signers.end(), thumbprint) != signers.end();
  } catch (...) {
    return false;
  }
}

}  // namespace ravo
