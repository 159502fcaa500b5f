/*
 * Runs a TLS server on a loopback port for tests. The constructor issues a certificate from the
 * test CA and starts an accept thread, which gives each connection its own thread. That thread
 * parses HTTP/1.1 requests, logs them, and answers from per-path scripts or from the longest
 * matching prefix handler. Scripts, handlers, the log and the connection counters share one mutex,
 * and one condition variable wakes waiters when the log grows, a connection finishes or the server
 * stops. Stop shuts every socket so blocked threads return and then joins them, and the destructor
 * runs it before freeing the TLS context.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "support/test_time.h"

namespace ravo::test {

namespace {

// Header names compare case-insensitively, so "content-length" finds "Content-Length".
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Strips leading spaces and tabs and trailing spaces, tabs, CR and LF; an all-blank text gives "".
std::string Trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Any code not listed, such as 201 or 409, is sent with the reason text "Status".
std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void IgnoreSigpipeOnce() {
  // Writing to a client that already left must not kill the test process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Formats the time in UTC as a weekday, day, month, year, time and "GMT". gmtime_r fills a local
// tm, so concurrent connection threads do not share one.
std::string HttpDate(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// With repeated headers, the first one wins.
std::optional<std::string> LoggedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Drops the query, so "/a?b=1" becomes "/a"; a target with no '?' is returned whole.
std::string LoggedRequest::Path() const { return target.substr(0, target.find('?')); }

// Owns one accepted socket and its TLS session, and closes both when the last shared owner (the
// server's list or the serving thread) lets go.
struct HttpsServer::Connection {
  int fd = -1;
  int number = 0;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the last request

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Success means a single SSL_write took every byte.
  bool Write(const std::string& bytes) {
    if (bytes.empty()) return true;
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads more bytes into `pending`; false at the end of the stream.
  bool ReadMore() {
    char buffer[16384];
    // Zero or a negative result covers a peer close, a TLS error and a socket shut down by Stop
    // alike.
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
};

HttpsServer::HttpsServer(const TestCertificateAuthority& ca, HttpsServerOptions options) : options_(std::move(options)) {
  IgnoreSigpipeOnce();
  TlsIdentity identity = ca.IssueServerCertificate(options_.names);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("test server: SSL_CTX_new");
  sslContext_ = ctx;
  // Clients offering only protocols older than TLS 1.2 fail the handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  // The context takes its own references, so the parsed certificate and key are freed right after
  // either way.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test server: certificate");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("test server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, ever
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ and the context are ready.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpsServer::~HttpsServer() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

// Idempotent through stopping_. The sockets are shut under the lock so no newly accepted
// connection slips past, and shutting the listener makes accept4 fail, ending AcceptLoop. The
// threads are joined outside the lock, because each connection thread takes the mutex as it
// finishes.
void HttpsServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes blocked reads and writes of every connection.
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connectionThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

std::string HttpsServer::ConnectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier script for the path and restarts its count at the first response.
void HttpsServer::Script(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(responses);
  served_[path] = 0;
}

void HttpsServer::Handle(const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[prefix] = std::move(handler);
}

std::vector<LoggedRequest> HttpsServer::Requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// A request matches by full target or by path without its query.
std::vector<LoggedRequest> HttpsServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.Path() == path || r.target == path) out.push_back(r);
  }
  return out;
}

// `count` is the total logged since the server started, not the number of new requests.
bool HttpsServer::WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, Limit(limit), [&] { return log_.size() >= count; });
}

// Waits until every accepted connection's thread has finished Serve, so a client that keeps its
// connection open keeps this waiting. On timeout nothing is joined.
bool HttpsServer::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, Limit(limit), [&] { return connectionsServed_ == connectionsAccepted_; })) return false;
    threads.swap(connectionThreads_);
  }
  // Each has served its connection and ends at once.
  for (auto& thread : threads) thread.join();
  return true;
}

// True after the full duration; false as soon as Stop begins.
bool HttpsServer::WaitUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void HttpsServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error ends the loop, including the failure that follows Stop shutting the
      // listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // Answers go out as several small writes: held back for the client's
    // delayed acknowledgement, each answer would wait tens of milliseconds
    // that no real server makes its clients wait.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    // Returning drops the only owner, which closes the socket.
    if (stopping_) return;  // the connection closes with its last owner
    // Connections are numbered from 1 in accept order.
    connection->number = ++connectionsAccepted_;
    connections_.push_back(connection);
    // The captured shared_ptr keeps the connection alive while it is served. Counting it only
    // after Serve returns lets WaitUntilIdle tell when its thread is about to end.
    connectionThreads_.emplace_back([this, connection] {
      Serve(connection);
      {
        std::lock_guard served(mutex_);
        ++connectionsServed_;
      }
      changed_.notify_all();
    });
  }
}

// An exact-target script wins first, then a path script. Only when neither exists does the
// non-null handler with the longest matching prefix answer, and it runs on a copy with the lock
// released, so a slow or locking handler blocks nobody. When nothing matches, or the script is
// empty, the answer is a 404 with body "not found".
ScriptedResponse HttpsServer::Pick(const LoggedRequest& request) {
  std::unique_lock lock(mutex_);
  auto it = scripts_.find(request.target);
  if (it == scripts_.end()) it = scripts_.find(request.Path());
  if (it == scripts_.end()) {
    const Handler* chosen = nullptr;
    std::size_t chosenLength = 0;
    for (const auto& [prefix, handler] : handlers_) {
      if (handler && request.Path().rfind(prefix, 0) == 0 && prefix.size() >= chosenLength) {
        chosen = &handler;
        chosenLength = prefix.size();
      }
    }
    if (chosen) {
      const Handler handler = *chosen;
      lock.unlock();
      return handler(request);
    }
  }
  if (it == scripts_.end() || it->second.empty()) {
    ScriptedResponse notFound;
    notFound.status = 404;
    notFound.body = "not found";
    return notFound;
  }
  // The n-th request takes the n-th response, and the last one repeats: with three responses, the
  // fifth request gets index 2.
  std::size_t n = served_[it->first]++;
  return it->second[std::min(n, it->second.size() - 1)];
}

void HttpsServer::Serve(std::shared_ptr<Connection> connection) {
  connection->ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
  SSL_set_fd(connection->ssl, connection->fd);
  if (SSL_accept(connection->ssl) != 1) {
    ERR_clear_error();
    ::shutdown(connection->fd, SHUT_RDWR);
    return;
  }
  for (;;) {
    // Request line and headers.
    std::size_t end;
    // Bytes after the blank line stay in pending for the body or for a pipelined next request.
    while ((end = connection->pending.find("\r\n\r\n")) == std::string::npos) {
      if (!connection->ReadMore()) return;
    }
    std::string head = connection->pending.substr(0, end);
    connection->pending.erase(0, end + 4);

    LoggedRequest request;
    request.connection = connection->number;
    std::size_t lineEnd = head.find("\r\n");
    request.line = head.substr(0, lineEnd);
    // "GET /x?y HTTP/1.1" gives method "GET" and target "/x?y".
    auto firstSpace = request.line.find(' ');
    auto secondSpace = request.line.find(' ', firstSpace + 1);
    request.method = request.line.substr(0, firstSpace);
    request.target = request.line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string field = head.substr(pos, next - pos);
      auto colon = field.find(':');
      // Lines without a colon are dropped; values are trimmed.
      if (colon != std::string::npos) request.headers.emplace_back(field.substr(0, colon), Trim(field.substr(colon + 1)));
      pos = next + 2;
    }

    // Body by Content-Length; a client that waits for "100 Continue" gets it.
    std::size_t length = 0;
    // Without Content-Length the body is empty.
    if (auto value = request.Header("Content-Length")) length = std::stoul(*value);
    // Sent before reading the body, since such a client holds the body back until it arrives.
    if (auto expect = request.Header("Expect"); expect && EqualsIgnoreCase(*expect, "100-continue")) {
      if (!connection->Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    while (connection->pending.size() < length) {
      if (!connection->ReadMore()) return;
    }
    request.body = connection->pending.substr(0, length);
    connection->pending.erase(0, length);

    {
      // Logged before answering, so WaitForRequests sees a request even while its response is
      // delayed or stalled.
      std::lock_guard lock(mutex_);
      log_.push_back(request);
    }
    changed_.notify_all();
    // Runs on the connection thread, without the lock.
    if (options_.onRequest) options_.onRequest(request);

    // A false result means the answer was cut short on purpose or a write failed. Shutting the
    // socket ends the connection without a TLS close.
    if (!Respond(*connection, request)) {
      ::shutdown(connection->fd, SHUT_RDWR);
      return;
    }
    auto connectionHeader = request.Header("Connection");
    if (connectionHeader && EqualsIgnoreCase(*connectionHeader, "close")) {
      // Sends the TLS close before leaving, unlike the dropped cases.
      SSL_shutdown(connection->ssl);
      return;
    }
  }
}

bool HttpsServer::Respond(Connection& connection, const LoggedRequest& request) {
  ScriptedResponse response = Pick(request);
  // A scripted delay that Stop interrupts drops the connection.
  if (response.delay.count() > 0 && !WaitUnlessStopped(response.delay)) return false;

  int status = response.status;
  // A redirect given with a non-3xx status is sent as 302.
  if (!response.redirectTo.empty() && (status < 300 || status > 399)) status = 302;
  std::string body = response.body;
  HeaderList extra;
  if (response.serveRanges && status == 200) {
    auto range = request.Header("Range");
    if (range && range->rfind("bytes=", 0) == 0 && range->back() == '-') {
      std::size_t from = std::stoull(range->substr(6));
      std::string total = std::to_string(body.size());
      if (from < body.size()) {
        status = 206;
        extra.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + total);
        body = body.substr(from);
      } else {
        status = 416;
        extra.emplace_back("Content-Range", "bytes */" + total);
        body.clear();
      }
    }
  }

  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  // kNow ignores dateText, and kLowerCase sends the chosen date under a lowercase header name.
  std::string date = response.dateText.empty() ? HttpDate(std::chrono::system_clock::now()) : response.dateText;
  switch (response.dateMode) {
    case ScriptedResponse::DateMode::kNow: head += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n"; break;
    case ScriptedResponse::DateMode::kChosen: head += "Date: " + date + "\r\n"; break;
    case ScriptedResponse::DateMode::kLowerCase: head += "date: " + date + "\r\n"; break;
    case ScriptedResponse::DateMode::kAbsent: break;
  }
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  if (!response.redirectTo.empty()) head += "Location: " + response.redirectTo + "\r\n";
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // Announces the full body even when stallAfter or closeAfter cuts it short, so the client sees
    // a truncated response.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!connection.Write(head)) return false;
  // HEAD gets the head alone.
  if (request.method == "HEAD") return true;

  // At most the stall or close point is sent, in pieces of chunkSize (4096 when zero). For
  // example, a 10000-byte body with closeAfter 5000 goes out as 4096 and then 904 bytes.
  std::size_t limit = body.size();
  if (response.stallAfter) limit = std::min(limit, *response.stallAfter);
  if (response.closeAfter) limit = std::min(limit, *response.closeAfter);
  std::size_t piece = response.chunkSize == 0 ? 4096 : response.chunkSize;
  for (std::size_t sent = 0; sent < limit;) {
    std::size_t n = std::min(piece, limit - sent);
    std::string bytes = body.substr(sent, n);
    if (response.chunked) {
      char size[32];
      // Each chunk is framed by its hex size, e.g. 4096 bytes as "1000\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      bytes = size + bytes + "\r\n";
    }
    if (!connection.Write(bytes)) return false;
    sent += n;
    // The delay falls between pieces only, never after the last one.
    if (response.chunkDelay.count() > 0 && sent < limit && !WaitUnlessStopped(response.chunkDelay)) return false;
  }

  if (response.stallAfter && *response.stallAfter < body.size()) {
    // Hold the connection open, sending nothing, until the client gives up
    // or the server stops.
    for (;;) {
      pollfd p{connection.fd, POLLRDHUP, 0};
      // Polls every 50 ms for the client hanging up, and checks stopping_ in between.
      int ready = ::poll(&p, 1, 50);
      if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
  }
  // Dropping before the terminator or the remaining bytes leaves the body incomplete.
  if (response.closeAfter && *response.closeAfter < body.size()) return false;  // drop mid-body
  // The zero-size chunk ends a complete chunked body.
  if (response.chunked && !connection.Write("0\r\n\r\n")) return false;
  return true;
}

}  // namespace ravo::test
