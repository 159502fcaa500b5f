#include "foundation/signature_inspection.h"

#include <algorithm>

#include "foundation/deployment_settings.h"
#include "foundation/sha256.h"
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

bool VerifyEmbeddedSignature(const fs::path& path) {
  try {
    platform::TrustAnchors anchors;
    anchors.extraCaFile = DeploymentSettings::Current().extraCaFile;
    return platform::WinVerifyTrust(path, anchors) == platform::TRUST_SUCCESS;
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
    if (path.empty() || !fs::exists(path) || !fs::is_regular_file(path)) return false;
    auto message = platform::CryptQueryObject(path);
    if (!message) return false;
    auto signer = message->SignerInfo(0);
    if (!signer) return false;
    auto certificate = message->FindSubjectCertificate(*signer);
    if (!certificate) return false;
    if (!VerifyEmbeddedSignature(path)) return false;
    std::string thumbprint = CertificateThumbprint(*certificate);
    return std::find(signers.begin(), signers.end(), thumbprint) != signers.end();
  } catch (...) {
    return false;
  }
}

}  // namespace ravo
