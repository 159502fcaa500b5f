// A small scripted HTTPS/1.1 server for tests and the demo: OpenSSL, one
// thread per connection, loopback only, an ephemeral port. Each path plays a
// script of responses (status, headers, body, chunks, delays, stalls, a close
// mid-body, redirects, byte ranges, a chosen, absent or lower-case "Date"),
// and every request is logged (line, headers in order, body).
//
// Clients reach it by its certificate's names through a connect-to mapping
// ("download.ravo.example:443:127.0.0.1:<port>") and trust its CA through a
// CA file, exactly as the program reaches its real hosts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_tls.h"

namespace ravo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct ScriptedResponse {
  enum class DateMode { kNow, kChosen, kAbsent, kLowerCase };

  int status = 200;
  HeaderList headers;          // sent in this order, after "Date"
  std::string body;
  std::string redirectTo;      // when set: "Location" with this value (status 302 unless chosen)
  DateMode dateMode = DateMode::kNow;
  std::string dateText;        // kChosen/kLowerCase: the value (empty = now, RFC 7231 form)
  bool chunked = false;        // Transfer-Encoding: chunked, chunks of chunkSize
  std::size_t chunkSize = 4096;
  std::chrono::milliseconds delay{0};       // before the status line
  std::chrono::milliseconds chunkDelay{0};  // between body pieces
  std::optional<std::size_t> stallAfter;    // send this many body bytes, then hang until the client leaves
  std::optional<std::size_t> closeAfter;    // send this many body bytes, then drop the connection
  bool serveRanges = false;    // "Range: bytes=N-" gives 206 with the tail, or 416 past the end
};

// One request as received.
struct LoggedRequest {
  std::string line;            // "GET /x HTTP/1.1"
  std::string method;
  std::string target;          // path with query
  HeaderList headers;          // names as sent, in order
  std::string body;
  int connection = 0;          // which connection carried it: 1 for the first accepted, and so on

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(const std::string& name) const;
  // The target without its query.
  std::string Path() const;
};

struct HttpsServerOptions {
  // Names on the server certificate; the first is the common name.
  std::vector<std::string> names = {"download.ravo.example", "content.ravo.example", "errors.ravo.example", "localhost"};
  // Called for every logged request on the connection's thread.
  std::function<void(const LoggedRequest&)> onRequest;
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port with a leaf issued by `ca`.
  explicit HttpsServer(const TestCertificateAuthority& ca, HttpsServerOptions options = {});
  ~HttpsServer();  // stops: wakes stalls and delays, joins every thread
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int Port() const { return port_; }
  // "host:443:127.0.0.1:<port>", curl's connect-to form.
  std::string ConnectTo(const std::string& host) const;

  // The n-th request for `path` (query ignored unless a script names the full
  // target) gets responses[min(n, size-1)]. Unscripted paths answer 404.
  void Script(const std::string& path, std::vector<ScriptedResponse> responses);
  void Script(const std::string& path, ScriptedResponse response) { Script(path, std::vector<ScriptedResponse>{std::move(response)}); }
  // Requests under `prefix` that no script names are answered by `handler`
  // (on the connection's thread, without the server's lock): for fakes that
  // keep state, such as a record store. The longest matching prefix wins;
  // an empty handler stops serving its prefix.
  using Handler = std::function<ScriptedResponse(const LoggedRequest&)>;
  void Handle(const std::string& prefix, Handler handler);

  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> RequestsFor(const std::string& path) const;
  // Waits until at least `count` requests were logged, for at most `limit`
  // stretched by RAVO_TEST_TIME_SCALE (support/test_time.h).
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until every connection accepted so far has been served to its end
  // and its thread has ended, for at most `limit` stretched as above: for a
  // test about to starve the whole process (of descriptors, say), which the
  // server's threads would feel too.
  bool WaitUntilIdle(std::chrono::milliseconds limit);

  void Stop();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  bool Respond(Connection& connection, const LoggedRequest& request);
  ScriptedResponse Pick(const LoggedRequest& request);
  bool WaitUnlessStopped(std::chrono::milliseconds duration);

  HttpsServerOptions options_;
  void* sslContext_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::vector<ScriptedResponse>> scripts_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::size_t> served_;
  std::vector<LoggedRequest> log_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> connectionThreads_;
  int connectionsAccepted_ = 0;
  int connectionsServed_ = 0;
  std::thread acceptThread_;
};

// "Tue, 01 Jun 2021 10:00:00 GMT" for a time.
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace ravo::test
