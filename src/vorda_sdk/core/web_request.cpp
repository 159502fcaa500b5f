/*
 * Implements the transport-independent part of a web request. It holds the setters that work only
 * while configuring, the response headers and body that an implementation fills through
 * StoreResponseHeaderLine and AppendResponseBody, and the clear calls that ready it for reuse. The
 * status is atomic so it can be read without mutex_; ClearResponse, ClearAll and GetStatistics
 * hold mutex_. The body is a NUL-terminated buffer that starts at 2048 bytes, doubles as data
 * arrives and is capped by bodyLimit_.
 */
#include "vorda_sdk/core/web_request.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vorda_sdk/core/sdk_hooks.h"
#include "vorda_sdk/core/sdk_utils.h"

namespace vorda {

namespace {

// Allocated in the constructor so a fresh request already has an empty, terminated body;
// AppendResponseBody grows from this size.
constexpr std::uint32_t kInitialBodyCapacity = 2048;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// HTTP/2 delivers header names in lower case: names compare without case.
bool SameHeaderName(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  // Lengths are checked first, so a name that is a prefix of another, such as "content" against
  // "content-type", never matches.
  if (aLength != bLength) return false;
  for (std::size_t i = 0; i < aLength; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Drops a last LF, then a CR that is last after that.
std::size_t WithoutLineEnd(const char* text, std::size_t length) {
  // "abc\r\n" (length 5) gives 3; "abc\n\r" gives 4, because no LF is last and only the final CR
  // is dropped.
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length > 0 && text[length - 1] == '\r') --length;
  return length;
}

// Copies exactly length bytes, so the text need not end with a NUL at that point.
SdkString Piece(const char* text, std::size_t length) {
  SdkString piece;
  piece.append(text, static_cast<std::uint32_t>(length));
  return piece;
}

}  // namespace

const char* getWebRequestStatusName(WebRequestStatus status) {
  static const char* const kNames[] = {"ConfiguringRequest", "RequestSent",    "SendFailed",
                                       "ResponseSuccessful", "ResponseFailed", "UnknownRequestHandlerError"};
  const auto value = static_cast<std::int32_t>(status);
  // Indexes by the enum's number; a value outside 0..5, such as 7, gives the empty string instead
  // of reading past the table.
  return value >= 0 && value < static_cast<std::int32_t>(std::size(kNames)) ? kNames[value] : "";
}

WebRequest::WebRequest() {
  // If SdkAlloc throws bad_alloc, data stays null and capacity 0; GetResponseBody then answers ""
  // and the first append allocates.
  try {
    body_.data = static_cast<char*>(SdkAlloc(kInitialBodyCapacity));
    body_.capacity = kInitialBodyCapacity;
    body_.data[0] = '\0';
  } catch (const std::bad_alloc&) {
    SdkLogAdapter(kSdkLogError, "Unable to allocate the BodyBuffer");
  }
}

WebRequest::~WebRequest() { SdkFree(body_.data); }

bool WebRequest::GetStatistics(TransferStatistics& out) {
  // Copied under mutex_ so a Poll that writes statistics_ is never seen half done; always true.
  std::lock_guard lock(mutex_);
  out = statistics_;
  return true;
}

int WebRequest::GetResponseCode() const { return responseCode_; }

const char* WebRequest::GetResponseHeader(const char* name) const {
  const char* value = FindResponseHeader(name);
  if (!value) SdkLogAdapter(kSdkLogError, "[WebRequest] Response header not found!");
  return value;
}

const char* WebRequest::FindResponseHeader(const char* name) const {
  if (!name) return nullptr;
  const std::size_t length = SdkStrNLen(name, kSdkWholeText);
  for (const RequestHeader& header : responseHeaders_) {
    if (SameHeaderName(header.name.c_str(), header.name.length(), name, length)) return header.value.c_str();
  }
  return nullptr;
}

const SdkVector<RequestHeader>& WebRequest::GetResponseHeaders() const { return responseHeaders_; }

// Falls back to "" when the buffer was never allocated or was dropped after an append failed.
const char* WebRequest::GetResponseBody() const { return body_.data ? body_.data : ""; }

std::uint32_t WebRequest::GetResponseBodySize() const { return body_.size; }

WebRequestStatus WebRequest::GetStatus() const { return status_.load(); }

WebRequestMethod WebRequest::GetMethod() const { return method_; }

bool WebRequest::SetMethod(WebRequestMethod method) {
  if (!IsConfiguring()) return false;
  method_ = method;
  return true;
}

const char* WebRequest::GetUrl() const { return url_.c_str(); }

bool WebRequest::SetUrl(const char* url) {
  if (!IsConfiguring()) return false;
  if (url) url_ = url;
  return true;
}

const SdkVector<RequestHeader>& WebRequest::GetRequestHeaders() const { return requestHeaders_; }

const char* WebRequest::GetBody() const { return requestBody_.c_str(); }

bool WebRequest::SetBody(const char* body) {
  if (!IsConfiguring()) return false;
  if (body) requestBody_ = body;
  return true;
}

bool WebRequest::AddHeader(const char* name, const char* value) {
  if (!IsConfiguring()) return false;
  const char* text = value ? value : "";
  // One trailing line end is removed, so "Bearer x\r\n" is stored as "Bearer x". Headers are
  // appended and never merged, so adding a name twice sends it twice.
  RequestHeader header{SdkString(name ? name : ""), Piece(text, WithoutLineEnd(text, SdkStrNLen(text, kSdkWholeText)))};
  requestHeaders_.push_back(header);
  return true;
}

bool WebRequest::IsConfiguring() const { return GetStatus() == WebRequestStatus::ConfiguringRequest; }

// Only the size and the first byte are reset, so the buffer keeps its capacity and a reused
// request does not reallocate.
void WebRequest::ClearResponseData() {
  responseCode_ = 0;
  body_.size = 0;
  if (body_.data) body_.data[0] = '\0';
  responseHeaders_.clear();
  SetStatus(WebRequestStatus::ConfiguringRequest);
}

bool WebRequest::RefusedInFlight(const char* message) const {
  // Only RequestSent refuses; a finished or failed request may be cleared.
  if (GetStatus() != WebRequestStatus::RequestSent) return false;
  SdkLogAdapter(kSdkLogError, message);
  return true;
}

bool WebRequest::ClearResponse() {
  std::lock_guard lock(mutex_);
  if (RefusedInFlight("[WebRequest] Can't call ClearResponse while a request is still in flight!")) return false;
  ClearResponseData();
  return true;
}

bool WebRequest::ClearAll() {
  std::lock_guard lock(mutex_);
  if (RefusedInFlight("[WebRequest] Can't call ClearAll while a request is still in flight!")) return false;
  ClearResponseData();
  method_ = WebRequestMethod::None;
  url_.release();
  requestBody_.release();
  requestHeaders_.clear();
  return true;
}

void WebRequest::StoreResponseHeaderLine(const char* line, std::size_t length) {
  // "Content-Length: 42\r\n" has length 20 and its colon at 14, so nameLength is 14 and the value
  // " 42\r\n" has length 5; the leading space and the line end are dropped, leaving "42".
  const void* colon = std::memchr(line, ':', length);
  if (!colon) return;  // the status line and the empty line that ends the headers
  const std::size_t nameLength = static_cast<std::size_t>(static_cast<const char*>(colon) - line);
  const char* value = line + nameLength + 1;
  std::size_t valueLength = length - nameLength - 1;
  // Only one space is removed; a tab or further spaces stay in the value.
  if (valueLength > 0 && value[0] == ' ') {
    ++value;
    --valueLength;
  }
  valueLength = WithoutLineEnd(value, valueLength);
  // A repeated name overwrites the earlier value in place, keeping the first spelling and
  // position, so each name is held once.
  for (RequestHeader& header : responseHeaders_) {
    if (SameHeaderName(header.name.c_str(), header.name.length(), line, nameLength)) {
      header.value = Piece(value, valueLength);
      return;
    }
  }
  responseHeaders_.push_back(RequestHeader{Piece(line, nameLength), Piece(value, valueLength)});
}

void WebRequest::DropResponseBody() {
  SdkFree(body_.data);
  // A fresh BodyBuffer has zero capacity and size, so the next append allocates anew and
  // GetResponseBody answers "".
  body_ = BodyBuffer{};
}

bool WebRequest::AppendResponseBody(const char* data, std::size_t length) {
  if (length == 0) return true;
  // Summed in 64 bits so that size plus a large length cannot wrap before the limit test.
  const std::uint64_t needed = static_cast<std::uint64_t>(body_.size) + length;
  // Reaching the limit exactly is allowed: with a limit of 100, size 90 plus 10 passes, while 91
  // plus 10 fails.
  if (needed > bodyLimit_) {
    SdkLogPrintf(kSdkLogError, "[WebRequest] The answer passes the limit of %u bytes; its transfer is stopped: %s",
                 bodyLimit_, url_.c_str());
    DropResponseBody();
    return false;
  }
  // Using >= keeps one byte free for the NUL written after the copy.
  if (needed >= body_.capacity) {
    // Doubling keeps the copying linear in the body's size; the limit and
    // its NUL bound the last step.
    const std::uint64_t doubled = static_cast<std::uint64_t>(body_.capacity) * 2;
    // Capacity 2048 with needed 2100 gives max(4096, 2101), which is 4096; with a limit of 5000,
    // capacity 4096 and needed 4200, the doubled 8192 is cut to 5001, which holds 5000 bytes and
    // the NUL.
    const std::uint64_t capacity = std::min<std::uint64_t>(std::max(doubled, needed + 1),
                                                           static_cast<std::uint64_t>(bodyLimit_) + 1);
    char* grown = nullptr;
    try {
      // The capacity field is 32 bits, so a larger size takes the same path as a failed
      // allocation.
      if (capacity > 0xFFFFFFFFu) throw std::bad_alloc();
      grown = static_cast<char*>(SdkAlloc(static_cast<std::size_t>(capacity)));
    } catch (const std::bad_alloc&) {
      SdkLogAdapter(kSdkLogError, "Unable to allocate the BodyBuffer");
      // The whole body is dropped, not just the new chunk, so false always comes with an empty
      // body.
      DropResponseBody();
      return false;
    }
    if (body_.size > 0) std::memcpy(grown, body_.data, body_.size);
    SdkFree(body_.data);
    body_.data = grown;
    body_.capacity = static_cast<std::uint32_t>(capacity);
  }
  std::memcpy(body_.data + body_.size, data, length);
  body_.size += static_cast<std::uint32_t>(length);
  // Keeps the body a C string; the growth check guarantees that a byte exists past size.
  body_.data[body_.size] = '\0';
  return true;
}

}  // namespace vorda
