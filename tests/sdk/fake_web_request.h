// An in-memory web request for job tests, installed through the
// CreateWebRequest hook: it records what is sent and answers each poll from
// a script kept per URL (a status, a response code and a piece of body per
// poll), so bodies can arrive in pieces. Thread-safe: the job worker sends
// and polls while the test reads.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorda_sdk/core/web_request.h"

namespace vorda::test {

struct PollStep {
  std::string bodyPiece;  // appended by this poll
  WebRequestStatus status = WebRequestStatus::ResponseSuccessful;  // after this poll
  int responseCode = 200;
  bool pollResult = true;
  std::vector<std::pair<std::string, std::string>> headers;  // response headers, with the final status
};

struct SentRequest {
  WebRequestMethod method = WebRequestMethod::None;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class FakeWebRequests {
 public:
  // Forgets every script and every sent request.
  static void Reset();
  // The polls of each request sent to `url`; when they run out the request
  // stays in flight. Unscripted URLs answer 200 with no body at the first poll.
  static void Script(const std::string& url, std::vector<PollStep> steps);
  // SendRequest of `url` fails.
  static void RefuseSend(const std::string& url);
  static std::vector<SentRequest> Sent();
  // The threads that reset a request in flight, in order.
  static std::vector<std::thread::id> ResetThreads();
  // The CreateWebRequest hook.
  static WebRequest* Create();
};

}  // namespace vorda::test
