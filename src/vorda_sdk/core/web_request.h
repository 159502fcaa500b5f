// The library's HTTP request: configured (method, URL, headers, body) while
// ConfiguringRequest, sent, polled until it is no longer RequestSent, then
// read back (status code, body, headers, statistics). The one real
// implementation is WebRequestCurl; the hook CreateWebRequest hands them out.
//
// Threads: a request is configured on one thread and then sent and polled
// on one thread (the job worker). The status may be read from any thread;
// the response is read once the status has left RequestSent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "vorda_sdk/core/sdk_string.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

// The size limit of an answer's body: far above any answer of the services
// (their largest, the offer catalog, stays below a few megabytes), so that
// only a broken or hostile server reaches it.
inline constexpr std::uint32_t kDefaultResponseBodyLimit = 64u << 20;

enum class WebRequestStatus : std::int32_t {
  ConfiguringRequest = 0,
  RequestSent = 1,
  SendFailed = 2,          // set by the job when SendRequest failed
  ResponseSuccessful = 3,  // the transfer completed, whatever the HTTP status
  ResponseFailed = 4,
  UnknownRequestHandlerError = 5,  // set by the job
};
// "ConfiguringRequest" ... "UnknownRequestHandlerError"; "" for other values.
const char* getWebRequestStatusName(WebRequestStatus status);

enum class WebRequestMethod : std::int32_t { None = 0, Get = 1, Post = 2, Put = 3, Delete = 4, Patch = 5 };

struct RequestHeader {
  SdkString name;
  SdkString value;
};

struct TransferStatistics {
  SdkString url;
  std::int32_t requestSize = 0;  // bytes sent
  double totalTime = 0;          // seconds
  double downloadSpeed = 0;      // bytes per second
  double downloadSize = 0;       // bytes
};

class WebRequest {
 public:
  WebRequest();
  virtual ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  virtual bool GetStatistics(TransferStatistics& out);
  virtual int GetResponseCode() const;
  // The value of the first response header of that name, compared without
  // case; null (and an error line) when there is none.
  virtual const char* GetResponseHeader(const char* name) const;
  // The same without the error line, for headers an answer may leave out.
  const char* FindResponseHeader(const char* name) const;
  virtual const SdkVector<RequestHeader>& GetResponseHeaders() const;
  // Never null; always NUL-terminated after its size.
  virtual const char* GetResponseBody() const;
  virtual std::uint32_t GetResponseBodySize() const;
  virtual WebRequestStatus GetStatus() const;
  virtual WebRequestMethod GetMethod() const;
  // The setters refuse (false) unless the request is configuring.
  virtual bool SetMethod(WebRequestMethod method);
  virtual const char* GetUrl() const;
  virtual bool SetUrl(const char* url);  // null: nothing changes, true
  virtual const SdkVector<RequestHeader>& GetRequestHeaders() const;
  virtual const char* GetBody() const;
  virtual bool SetBody(const char* body);  // null: nothing changes, true
  // Appends {name, value} (null texts as empty) without a trailing line end.
  virtual bool AddHeader(const char* name, const char* value);
  virtual bool IsConfiguring() const;
  // Both refuse while RequestSent. ClearResponse empties the response and
  // goes back to configuring; ClearAll also forgets method, URL, body and headers.
  virtual bool ClearResponse();
  virtual bool SendRequest() = 0;
  virtual bool ClearAll();
  // Abandons a transfer in flight and goes back to configuring; false when
  // it already was configuring.
  virtual bool ResetRequest() = 0;
  // Drives the transfer; false only when it has just failed.
  virtual bool Poll() = 0;

  // For implementations and their tests: one raw header line as it arrives
  // ("Name: value\r\n"). Lines without ':' are ignored; a repeated name
  // (without case) replaces the stored value.
  void StoreResponseHeaderLine(const char* line, std::size_t length);
  // Appends received body bytes; the buffer grows by doubling, so an answer
  // costs time linear in its size. False, with an ERROR line, when the body
  // would pass the response body limit or the buffer cannot grow: the body
  // is then emptied (the transfer must fail).
  bool AppendResponseBody(const char* data, std::size_t length);
  std::uint32_t ResponseBodyCapacity() const { return body_.capacity; }
  // The limit AppendResponseBody keeps to (kDefaultResponseBodyLimit at first).
  void SetResponseBodyLimit(std::uint32_t bytes) { bodyLimit_ = bytes; }

 protected:
  // Unlocked parts for implementations that hold mutex_.
  void ClearResponseData();
  void SetStatus(WebRequestStatus status) { status_.store(status); }
  void SetResponseCode(int code) { responseCode_ = code; }

  std::mutex mutex_;  // guards a send, a poll and the statistics
  TransferStatistics statistics_;
  SdkString url_;
  SdkString requestBody_;

 private:
  // Frees the body buffer: capacity and size 0 until the next append.
  void DropResponseBody();
  // Logs `message` and gives true while the request is in flight.
  bool RefusedInFlight(const char* message) const;

  struct BodyBuffer {
    char* data = nullptr;
    std::uint32_t capacity = 0;
    std::uint32_t size = 0;
  };

  std::atomic<WebRequestStatus> status_{WebRequestStatus::ConfiguringRequest};
  WebRequestMethod method_ = WebRequestMethod::None;
  SdkVector<RequestHeader> requestHeaders_;
  int responseCode_ = 0;
  BodyBuffer body_;
  std::uint32_t bodyLimit_ = kDefaultResponseBodyLimit;
  SdkVector<RequestHeader> responseHeaders_;
};

}  // namespace vorda
