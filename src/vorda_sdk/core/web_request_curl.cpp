#include "vorda_sdk/core/web_request_curl.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>

#include "vorda_sdk/core/json_util.h"
#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace {

// Both job pools hold 8 requests each.
constexpr int kNumHandles = 16;
constexpr long kMaxCachedConnections = kNumHandles * 4;
constexpr long kMaxTotalConnections = kNumHandles;
constexpr long kReceiveBufferSize = 0x80000;

struct HandleEntry {
  bool inUse = false;
  CURL* easy = nullptr;
  bool done = false;  // a finished transfer waiting for its request's next Poll
  CURLcode result = CURLE_OK;
};

// The process's libcurl state. Never destroyed, so a request that outlives
// the static destructors at exit still finds it.
struct SharedCurl {
  std::mutex mutex;  // guards everything below; always taken after a request's own mutex
  CURLM* multi = nullptr;
  HandleEntry handles[kNumHandles];
  int instances = 0;
  int activeRequests = 0;
  bool globalReady = false;  // curl_global_init succeeded and is owed a cleanup
  curl_slist* connectTo = nullptr;
  WebTransportSettings settings;
};

SharedCurl& Shared() {
  static SharedCurl& shared = *new SharedCurl;
  return shared;
}

// Adds every certificate (and revocation list) of a PEM text to the store;
// gives the number of certificates found.
int AddPemToStore(X509_STORE* store, const char* pem, std::size_t size) {
  if (!pem || size == 0 || size > INT_MAX) return 0;
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(size));
  if (!bio) return 0;
  STACK_OF(X509_INFO)* entries = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  int certificates = 0;
  for (int i = 0; entries && i < sk_X509_INFO_num(entries); ++i) {
    X509_INFO* entry = sk_X509_INFO_value(entries, i);
    if (entry->x509) {
      X509_STORE_add_cert(store, entry->x509);  // a duplicate is refused harmlessly
      ++certificates;
    }
    if (entry->crl) X509_STORE_add_crl(store, entry->crl);
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  BIO_free(bio);
  ERR_clear_error();  // leave no stale errors for the TLS layer to report
  return certificates;
}

// Each new TLS context trusts exactly the program's roots and extra PEM.
CURLcode SslContextCallback(CURL*, void* sslContext, void* data) {
  const auto* settings = static_cast<const WebTransportSettings*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (!store || !settings) return CURLE_ABORTED_BY_CALLBACK;
  const int added = AddPemToStore(store, settings->rootCertificates, settings->rootCertificatesSize) +
                    AddPemToStore(store, settings->extraCertificates.c_str(), settings->extraCertificates.length());
  return added > 0 ? CURLE_OK : CURLE_ABORTED_BY_CALLBACK;
}

std::size_t BodySink(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  if (length == 0) return 0;
  // A short count makes libcurl fail the transfer.
  return static_cast<WebRequest*>(user)->AppendResponseBody(data, length) ? length : 0;
}

std::size_t HeaderSink(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  try {
    static_cast<WebRequest*>(user)->StoreResponseHeaderLine(data, length);
  } catch (...) {
    return 0;  // no memory for the header: fail the transfer, let nothing cross libcurl
  }
  return length;
}

bool StartsWithoutCase(const char* text, std::size_t length, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= length) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Header lines whose values are credentials: the token a request carries,
// and a new access token an answer hands back.
constexpr const char* kSecretHeaderPrefixes[] = {"authorization:", "x-tarvi-result-access-token:"};

// Header lines with every credential's value hidden.
SdkString MaskedHeaders(const char* data, std::size_t size) {
  SdkString text;
  std::size_t start = 0;
  while (start < size) {
    std::size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    const std::size_t lineEnd = end < size ? end + 1 : end;
    const char* line = data + start;
    const char* secret = nullptr;
    for (const char* prefix : kSecretHeaderPrefixes) {
      if (StartsWithoutCase(line, lineEnd - start, prefix)) secret = prefix;
    }
    if (secret) {
      text.append(line, SdkStrNLen(secret, kSdkWholeText));
      text.append("<hidden>\r\n");
    } else {
      text.append(line, static_cast<std::uint32_t>(lineEnd - start));
    }
    start = lineEnd;
  }
  return text;
}

// The verbose trace at the debug level. It only reads libcurl's buffer and
// never shows a credential header's value or an outgoing body.
int DebugTrace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // Each piece of an answer would be copied and parsed for a line nobody writes.
  if (!SdkLogWanted(kSdkLogDebug)) return 0;
  const char* label = "";
  switch (type) {
    case CURLINFO_TEXT: label = "=> Info"; break;
    case CURLINFO_HEADER_IN: label = "<= Recv header"; break;
    case CURLINFO_HEADER_OUT: label = "=> Send header"; break;
    case CURLINFO_DATA_IN: label = "<= Recv data"; break;
    case CURLINFO_DATA_OUT: label = "=> Send data"; break;
    case CURLINFO_SSL_DATA_IN: label = "<= Recv SSL data"; break;
    case CURLINFO_SSL_DATA_OUT: label = "=> Send SSL data"; break;
    default: break;
  }
  const int count = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const auto* request = static_cast<const WebRequest*>(user);
  bool contentShown = type != CURLINFO_SSL_DATA_IN && type != CURLINFO_SSL_DATA_OUT && type != CURLINFO_DATA_OUT;
  if (type == CURLINFO_DATA_IN && request->GetResponseBodySize() > 0) {
    const char first = request->GetResponseBody()[0];
    contentShown = first == '{' || first == '[';
  }
  try {
    if (!contentShown) {
      SdkLogPrintf(kSdkLogDebug, "[WebRequest] %s, %0d bytes", label, count);
    } else if (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN) {
      SdkString masked = MaskedHeaders(data, size);
      SdkLogPrintf(kSdkLogDebug, "[WebRequest] %s, %0d bytes: %s", label, count, masked.c_str());
    } else if (type == CURLINFO_DATA_IN) {
      // A sign-on answer carries tokens: a whole JSON chunk is shown masked, a part only by its size.
      SdkString chunk;
      chunk.append(data, static_cast<std::uint32_t>(count));
      const SdkString shown = MaskSecretsInJson(chunk.c_str());
      SdkLogPrintf(kSdkLogDebug, "[WebRequest] %s, %0d bytes: %s", label, count, shown.c_str());
    } else {
      SdkLogPrintf(kSdkLogDebug, "[WebRequest] %s, %0d bytes: %.*s", label, count, count, data);
    }
  } catch (...) {
    // A trace line is not worth failing a transfer for.
  }
  return 0;
}

// Connect-to entries from their comma-separated form.
curl_slist* BuildConnectTo(const SdkString& entries) {
  curl_slist* list = nullptr;
  const char* text = entries.c_str();
  while (*text != '\0') {
    const char* end = text;
    while (*end != '\0' && *end != ',') ++end;
    if (end > text) {
      SdkString entry;
      entry.append(text, static_cast<std::uint32_t>(end - text));
      if (curl_slist* grown = curl_slist_append(list, entry.c_str())) list = grown;
    }
    text = *end == ',' ? end + 1 : end;
  }
  return list;
}

void SetUpShared(SharedCurl& s) {
  SdkCheck(s.multi == nullptr, "m_multiHandle == nullptr");
  if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
    s.globalReady = true;
  } else {
    SdkLogAdapter(kSdkLogCritical, "Error: curl_global_init failed");
  }
  s.multi = curl_multi_init();
  if (!s.multi) {
    SdkLogAdapter(kSdkLogCritical, "Error initialising curl multi handle");
  } else {
    SdkCheck(curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, kMaxCachedConnections) == CURLM_OK,
             "curl_multi_setopt(m_multiHandle, CURLMOPT_MAXCONNECTS, (jobs::kWebRequestJobPoolSize + "
             "jobs::kWebRequestDownloadJobPoolSize) * 4) == CURLM_OK");
    SdkCheck(curl_multi_setopt(s.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxTotalConnections) == CURLM_OK,
             "curl_multi_setopt(m_multiHandle, CURLMOPT_MAX_TOTAL_CONNECTIONS , jobs::kWebRequestJobPoolSize + "
             "jobs::kWebRequestDownloadJobPoolSize) == CURLM_OK");
  }
  for (HandleEntry& entry : s.handles) {
    entry = HandleEntry{};
    entry.easy = curl_easy_init();
    SdkCheck(entry.easy != nullptr, "h->handle != nullptr");
  }
  s.connectTo = BuildConnectTo(s.settings.connectTo);
}

void TearDownShared(SharedCurl& s) {
  for (HandleEntry& entry : s.handles) {
    if (s.multi && entry.easy) {
      const CURLMcode result = curl_multi_remove_handle(s.multi, entry.easy);
      if (result != CURLM_OK) SdkLogPrintf(kSdkLogError, "Error removing curl easy handle: %s", curl_multi_strerror(result));
    }
    if (entry.easy) curl_easy_cleanup(entry.easy);
    entry = HandleEntry{};
  }
  if (s.multi) curl_multi_cleanup(s.multi);
  s.multi = nullptr;
  curl_slist_free_all(s.connectTo);
  s.connectTo = nullptr;
  // Only an init that succeeded is owed a cleanup: libcurl counts them, and
  // the program's other transfers hold their own.
  if (s.globalReady) curl_global_cleanup();
  s.globalReady = false;
  s.activeRequests = 0;
}

}  // namespace

bool SetWebTransportSettings(const WebTransportSettings& settings) {
  SharedCurl& s = Shared();
  std::lock_guard lock(s.mutex);
  if (!SdkCheck(s.instances == 0, "no WebRequestCurl exists")) return false;
  s.settings = settings;
  return true;
}

WebTransportSettings GetWebTransportSettings() {
  SharedCurl& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

WebRequestCurl::WebRequestCurl() {
  SharedCurl& s = Shared();
  std::lock_guard lock(s.mutex);
  if (s.instances++ == 0) SetUpShared(s);
}

WebRequestCurl::~WebRequestCurl() {
  {
    // A request destroyed in flight gives its handle back, so no transfer
    // writes into its memory afterwards.
    std::lock_guard lock(mutex_);
    if (handle_ != -1) ReleaseHandle();
  }
  SharedCurl& s = Shared();
  std::lock_guard lock(s.mutex);
  if (--s.instances == 0) TearDownShared(s);
}

bool WebRequestCurl::SharedStateActive() {
  SharedCurl& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.multi != nullptr;
}

void WebRequestCurl::ReleaseHandle() {
  if (!SdkCheck(handle_ >= 0 && handle_ < kNumHandles, "index >= 0 && index < kNumHandles")) return;
  SharedCurl& s = Shared();
  {
    std::lock_guard lock(s.mutex);
    HandleEntry& entry = s.handles[handle_];
    entry.inUse = false;
    entry.done = false;
    if (s.multi && entry.easy) curl_multi_remove_handle(s.multi, entry.easy);  // harmless when not added
  }
  handle_ = -1;
  curl_slist_free_all(static_cast<curl_slist*>(headerList_));
  headerList_ = nullptr;
}

bool WebRequestCurl::EnableSsl() {
  if (handle_ < 0 || handle_ >= kNumHandles) return false;
  CURL* easy = Shared().handles[handle_].easy;
  if (curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
    SdkLogAdapter(kSdkLogError, "Failed to set SSL Context.");
    return false;
  }
  return true;
}

bool WebRequestCurl::SendRequest() {
  std::lock_guard lock(mutex_);
  if (GetStatus() != WebRequestStatus::ConfiguringRequest) {
    SdkLogAdapter(kSdkLogError, "Can't call SendRequest while a request is not being configured!");
    return false;
  }
  SdkCheck(handle_ == -1, "m_handle == -1");
  SharedCurl& s = Shared();
  CURL* easy = nullptr;
  {
    std::lock_guard shared(s.mutex);
    for (int i = 0; i < kNumHandles; ++i) {
      if (!s.handles[i].inUse) {
        s.handles[i].inUse = true;
        s.handles[i].done = false;
        handle_ = i;
        easy = s.handles[i].easy;
        break;
      }
    }
  }
  if (handle_ == -1) {
    SdkAssertFailed("index >= 0 && index < kNumHandles");
    return false;
  }
  if (!easy) {
    SdkLogAdapter(kSdkLogError, "Error initialising curl easy handle");
    ReleaseHandle();
    return false;
  }
  if (url_.empty() || GetMethod() == WebRequestMethod::None) {
    SdkLogAdapter(kSdkLogError, "Can't call SendRequest with no url or request method");
    ReleaseHandle();
    return false;
  }
  // The handle joins the multi handle only once it is fully configured, so
  // no Poll elsewhere can start a half-configured transfer.
  if (!Configure(easy)) {
    ReleaseHandle();
    return false;
  }
  CURLMcode added;
  {
    std::lock_guard shared(s.mutex);
    added = s.multi ? curl_multi_add_handle(s.multi, easy) : CURLM_BAD_HANDLE;
  }
  if (added != CURLM_OK) {
    SdkLogPrintf(kSdkLogError, "Error adding easy handle to multi handle: %s", curl_multi_strerror(added));
    ReleaseHandle();
    return false;
  }
  SetStatus(WebRequestStatus::RequestSent);
  return true;
}

bool WebRequestCurl::Configure(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  SharedCurl& s = Shared();  // its settings and connect-to list are fixed while requests exist
  curl_easy_reset(easy);
  CURLcode result = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(easy, option, value);
  };
  SetResponseBodyLimit(s.settings.maxResponseBodyBytes);
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_WRITEFUNCTION, &BodySink);
  set(CURLOPT_WRITEDATA, static_cast<WebRequest*>(this));
  set(CURLOPT_HEADERFUNCTION, &HeaderSink);
  set(CURLOPT_HEADERDATA, static_cast<WebRequest*>(this));
  set(CURLOPT_DEBUGFUNCTION, &DebugTrace);
  set(CURLOPT_DEBUGDATA, static_cast<WebRequest*>(this));
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  // Only a tuning: libcurl refuses to resize the buffer of a handle whose
  // last transfer ended in a refused redirect, and the request goes out anyway.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_TCP_NODELAY, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  // No certificate file or folder of the machine: only the context callback's roots.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  set(CURLOPT_SSLCERTTYPE, "PEM");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, &SslContextCallback);
  set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&s.settings));
  // https only, redirects included: an http URL would carry the Authorization header in clear.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_MAXREDIRS, s.settings.maxRedirects);
  set(CURLOPT_CONNECTTIMEOUT, s.settings.connectTimeoutSeconds);
  set(CURLOPT_LOW_SPEED_LIMIT, s.settings.lowSpeedLimitBytesPerSecond);
  set(CURLOPT_LOW_SPEED_TIME, s.settings.lowSpeedTimeSeconds);
  if (s.connectTo) set(CURLOPT_CONNECT_TO, s.connectTo);
  if (result != CURLE_OK) {
    SdkLogPrintf(kSdkLogError, "Error setting curl easy handle option: %s", curl_easy_strerror(result));
    return false;
  }
  if (!EnableSsl()) {
    SdkLogAdapter(kSdkLogError, "Unable to enable SSL");
    return false;
  }

  // Header lines go out as name, ':' and value with nothing between them.
  curl_slist* list = nullptr;
  for (const RequestHeader& header : GetRequestHeaders()) {
    SdkString line = concat(header.name, ":");
    line.append(header.value.c_str(), header.value.length());
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      SdkLogAdapter(kSdkLogError, "Error appending header.");
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  headerList_ = list;  // lives until the handle is released
  result = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (result != CURLE_OK) {
    SdkLogPrintf(kSdkLogError, "Error setting headers: %s", curl_easy_strerror(result));
    return false;
  }

  bool sendsBody = true;
  switch (GetMethod()) {
    case WebRequestMethod::Get:
      sendsBody = false;
      break;
    case WebRequestMethod::Post:
      set(CURLOPT_POST, 1L);
      break;
    case WebRequestMethod::Put:
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case WebRequestMethod::Patch:
      set(CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case WebRequestMethod::Delete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      sendsBody = false;
      break;
    default:
      SdkLogAdapter(kSdkLogError, "Unknown request method type");
      break;
  }
  if (sendsBody) {
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(requestBody_.length()));
    set(CURLOPT_POSTFIELDS, requestBody_.c_str());  // unchanged while the request is in flight
  }
  if (result != CURLE_OK) {
    SdkLogPrintf(kSdkLogError, "Error setting request method option: %s", curl_easy_strerror(result));
    return false;
  }
  return true;
}

bool WebRequestCurl::ResetRequest() {
  std::lock_guard lock(mutex_);
  if (GetStatus() == WebRequestStatus::ConfiguringRequest) return false;
  if (handle_ != -1) ReleaseHandle();
  ClearResponseData();
  return true;
}

bool WebRequestCurl::Poll() {
  std::lock_guard lock(mutex_);
  if (GetStatus() != WebRequestStatus::RequestSent) return true;
  SharedCurl& s = Shared();
  bool finished = false;
  CURLcode result = CURLE_OK;
  CURL* easy = nullptr;
  {
    std::lock_guard shared(s.mutex);
    int running = 0;
    bool anyFinished = false;
    if (curl_multi_perform(s.multi, &running) == CURLM_OK) {
      s.activeRequests = running;
      int left = 0;
      // Every finished transfer is collected here, whichever request owns it;
      // its owner finds the result at its own next Poll.
      while (CURLMsg* message = curl_multi_info_read(s.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        curl_multi_remove_handle(s.multi, message->easy_handle);
        for (HandleEntry& entry : s.handles) {
          if (entry.easy == message->easy_handle) {
            entry.done = true;
            entry.result = message->data.result;
          }
        }
        anyFinished = true;
      }
    }
    SdkCheck(s.activeRequests <= kNumHandles,
             "m_activeRequestCount <= (jobs::kWebRequestJobPoolSize + jobs::kWebRequestDownloadJobPoolSize)");
    HandleEntry& own = s.handles[handle_];
    easy = own.easy;
    if (own.done) {
      finished = true;
      result = own.result;
      own.done = false;
    }
    if (anyFinished) {
      statistics_.url = url_;
      long requestSize = 0;
      double totalTime = 0;
      curl_off_t downloadSize = 0;
      curl_off_t downloadSpeed = 0;
      // Read in order, stopping at the first that fails.
      if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize) == CURLE_OK) {
        statistics_.requestSize = static_cast<std::int32_t>(requestSize);
        if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &totalTime) == CURLE_OK) {
          statistics_.totalTime = totalTime;
          if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloadSize) == CURLE_OK) {
            statistics_.downloadSize = static_cast<double>(downloadSize);
            if (curl_easy_getinfo(easy, CURLINFO_SPEED_DOWNLOAD_T, &downloadSpeed) == CURLE_OK) {
              statistics_.downloadSpeed = static_cast<double>(downloadSpeed);
            }
          }
        }
      }
    }
  }
  if (!finished) return true;

  if (result == CURLE_OK) {
    SdkLogAdapter(kSdkLogDebug, "WebRequestCurl - WebRequestStatus::ResponseSuccessful");
  } else {
    SdkLogPrintf(kSdkLogDebug, "WebResponse Failed with result: %s", curl_easy_strerror(result));
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  SetResponseCode(static_cast<int>(code));
  ReleaseHandle();
  SetStatus(result == CURLE_OK ? WebRequestStatus::ResponseSuccessful : WebRequestStatus::ResponseFailed);
  return result == CURLE_OK;
}

void PrepareWebTransportForExit() { OPENSSL_init_ssl(0, nullptr); }

WebRequest* CreateWebRequestCurl() { return SdkNew<WebRequestCurl>(); }

}  // namespace vorda
