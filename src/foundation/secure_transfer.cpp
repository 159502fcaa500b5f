#include "foundation/secure_transfer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <sstream>

#include "foundation/logger.h"
#include "platform/file_io.h"
#include "platform/root_certificates.h"
#include "platform/resources.h"

namespace ravo {

namespace {

// Adds every certificate of a PEM text to a verification store; the count added.
int AddPemCertificates(X509_STORE* store, std::string_view text) {
  if (text.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return 0;
  int added = 0;
  // With the trust settings a "TRUSTED CERTIFICATE" block carries: a root
  // marked as rejected must stay rejected.
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves a "no start line" error behind
  return added;
}

// Each new TLS context trusts exactly the roots built into the program and
// the extra CA file: no certificate file, folder or variable of the machine.
// The built-in roots are parsed only when a chain names one of them.
CURLcode TrustProgramRoots(CURL*, void* sslContext, void* extraPem) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  const auto roots = platform::ResourceBytes(platform::RT_RCDATA, platform::IDR_ROOT_CERTIFICATES);
  const int added = platform::AddRootsOnDemand(store, roots.value_or(std::string_view())) +
                    AddPemCertificates(store, *static_cast<const std::string*>(extraPem));
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The extra CA file is a setting, so anything may be at its path: it is read
// only when it is a small regular file, never waited on.
std::string ReadText(const std::string& path) {
  platform::ReadFileResult read = platform::ReadRegularFile(path);
  if (read.status != platform::ReadFileStatus::kOk) {
    RAVO_LOG(kLogError, "Cannot read extra CA file {}: {}", path, platform::DescribeReadFailure(read));
    return {};
  }
  return std::move(read.bytes);
}

}  // namespace

SecureTransfer::SecureTransfer(CURL* curl, const DeploymentSettings& settings, const TransferLimits& limits) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  std::stringstream entries(settings.connectTo);
  for (std::string entry; std::getline(entries, entry, ',');) {
    if (!entry.empty()) connectTo_ = curl_slist_append(connectTo_, entry.c_str());
  }
  if (connectTo_) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo_);

  if (!settings.extraCaFile.empty()) {
    // The built-in roots still apply; a missing test CA only makes its hosts fail.
    extraCaPem_ = ReadText(settings.extraCaFile);
  }
  // The machine's own trust store is not loaded at all.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &TrustProgramRoots);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extraCaPem_);
}

SecureTransfer::~SecureTransfer() { curl_slist_free_all(connectTo_); }

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace ravo
