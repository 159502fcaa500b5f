#include "foundation/secure_transfer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "foundation/logger.h"

namespace ravo {

namespace {

// Adds every certificate of the extra CA file to the verification store that
// curl has already filled with the system roots, so both are trusted.
CURLcode AddExtraCa(CURL*, void* sslContext, void* pem) {
  const std::string& text = *static_cast<const std::string*>(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio || !store) {
    BIO_free(bio);
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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
    extraCaPem_ = ReadText(settings.extraCaFile);
    if (extraCaPem_.empty()) {
      // The system roots still apply; a missing test CA only makes its hosts fail.
      RAVO_LOG(kLogError, "Cannot read extra CA file {}", settings.extraCaFile);
    } else {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extraCaPem_);
    }
  }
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
