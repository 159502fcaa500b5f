/*
 * Implements the request behind FakeWebRequests. A send records the method, URL, headers and body
 * in a shared registry and copies the URL's poll script into the request. Each later poll plays
 * one step of that copy. The scripts, refused URLs, sent log and reset threads are file-level
 * globals guarded by one mutex. Each request's own mutex guards its script position, and both
 * methods that touch the registry take the request lock first and the registry lock second.
 */
#include "fake_web_request.h"

#include <map>
#include <mutex>
#include <set>

#include "vorda_sdk/core/sdk_utils.h"

namespace vorda::test {

namespace {

std::mutex g_mutex;
std::map<std::string, std::vector<PollStep>> g_scripts;
std::set<std::string> g_refused;
std::vector<SentRequest> g_sent;
std::vector<std::thread::id> g_resetThreads;

class FakeWebRequest final : public WebRequest {
 public:
  bool SendRequest() override {
    std::lock_guard lock(mutex_);
    if (!IsConfiguring()) return false;
    std::lock_guard registry(g_mutex);
    SentRequest sent{GetMethod(), GetUrl(), {}, GetBody()};
    for (const RequestHeader& header : GetRequestHeaders()) sent.headers.emplace_back(header.name.c_str(), header.value.c_str());
    g_sent.push_back(sent);
    // A refused URL is still recorded in the sent log before the send fails, and the status stays
    // configuring.
    if (g_refused.count(sent.url)) return false;
    auto script = g_scripts.find(sent.url);
    // The script is copied, so a later Script call for the same URL leaves requests already sent
    // untouched. An unscripted URL gets one default step: status successful, code 200, empty body.
    steps_ = script != g_scripts.end() ? script->second : std::vector<PollStep>{PollStep{}};
    next_ = 0;
    SetStatus(WebRequestStatus::RequestSent);
    return true;
  }
  bool ResetRequest() override {
    std::lock_guard lock(mutex_);
    if (IsConfiguring()) return false;
    {
      std::lock_guard registry(g_mutex);
      g_resetThreads.push_back(std::this_thread::get_id());
    }
    ClearResponseData();
    return true;
  }
  bool Poll() override {
    std::lock_guard lock(mutex_);
    // Once the steps run out, the status stays RequestSent, so the request stays in flight for
    // good.
    if (GetStatus() != WebRequestStatus::RequestSent || next_ >= steps_.size()) return true;
    const PollStep& step = steps_[next_++];
    AppendResponseBody(step.bodyPiece.data(), step.bodyPiece.size());
    // Only a step that ends the request sets the response code and headers; a step that keeps
    // RequestSent only adds body.
    if (step.status != WebRequestStatus::RequestSent) {
      SetResponseCode(step.responseCode);
      for (const auto& [name, value] : step.headers) {
        const std::string line = name + ": " + value + "\r\n";
        StoreResponseHeaderLine(line.data(), line.size());
      }
    }
    SetStatus(step.status);
    return step.pollResult;
  }

 private:
  std::vector<PollStep> steps_;
  std::size_t next_ = 0;
};

}  // namespace

void FakeWebRequests::Reset() {
  std::lock_guard lock(g_mutex);
  g_scripts.clear();
  g_refused.clear();
  g_sent.clear();
  g_resetThreads.clear();
}

std::vector<std::thread::id> FakeWebRequests::ResetThreads() {
  std::lock_guard lock(g_mutex);
  return g_resetThreads;
}

void FakeWebRequests::Script(const std::string& url, std::vector<PollStep> steps) {
  std::lock_guard lock(g_mutex);
  g_scripts[url] = std::move(steps);
}

void FakeWebRequests::RefuseSend(const std::string& url) {
  std::lock_guard lock(g_mutex);
  g_refused.insert(url);
}

std::vector<SentRequest> FakeWebRequests::Sent() {
  std::lock_guard lock(g_mutex);
  return g_sent;
}

WebRequest* FakeWebRequests::Create() { return SdkNew<FakeWebRequest>(); }

}  // namespace vorda::test
