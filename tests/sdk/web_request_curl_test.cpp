/*
 * Exercises the libcurl-backed web request against a local fake HTTPS service. Each test scripts
 * answers on the fixture's server, builds requests with NewRequest, sends them and polls them to
 * completion. It then compares the server's request log, the request's accessors and the lines
 * captured by LogRecorder. Several tests depend on the same limit: at most sixteen requests hold a
 * libcurl handle at once, and a handle comes back when its transfer finishes, is reset or is
 * destroyed. The trust tests swap the program hooks between requests to change the CA file and the
 * host-to-address mapping.
 */
#include "vorda_sdk/core/web_request_curl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_services_fixture.h"
#include "platform/resources.h"
#include "support/test_machine.h"
#include "support/test_time.h"

namespace vorda::test {
namespace {

using ravo::test::LoggedRequest;
using ravo::test::ScriptedResponse;

// Each scripted path below has the form /telemetry/v1/<path>, and requests built with
// ServiceUrl(path) reach them, so the telemetry base ends in /telemetry/v1.
std::string ServiceUrl(const std::string& path) { return ravo::test::FakeOnlineServices::ServiceBaseUrl("telemetry") + path; }

// Builds a reply with only a status and a body; headers, redirectTo and stallAfter keep their
// defaults.
ScriptedResponse Answer(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binding to port 0 on the loopback lets the kernel choose a free port, and getsockname reads it
  // back. Closing the socket leaves that port with no listener, so a connect to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // The port is held in network byte order and is converted before it is returned.
  return ntohs(addr.sin_port);
}

using WebRequestCurlTest = FakeServicesTest;

// Sends one request per method with the same body and headers. GET and DELETE must send no body
// even though SetBody was called, the four added headers must arrive in the order they were added,
// and a trailing CR LF on a value must be stripped.
TEST_F(WebRequestCurlTest, EachMethodSendsItsHeaderLinesInOrderAndTheExactBody) {
  services_.Server().Script("/telemetry/v1/echo", Answer(200, "ok"));
  const std::string body = R"({"a":1})";
  struct Case {
    WebRequestMethod method;
    const char* wire;
    bool sendsBody;
  } cases[] = {
      {WebRequestMethod::Get, "GET", false},     {WebRequestMethod::Post, "POST", true},
      {WebRequestMethod::Put, "PUT", true},      {WebRequestMethod::Patch, "PATCH", true},
      {WebRequestMethod::Delete, "DELETE", false},
  };
  for (const auto& c : cases) {
    // Clearing the log for each case makes the trace checks below see only this method's lines.
    LogRecorder::Clear();
    auto request = NewRequest(c.method, ServiceUrl("/echo"));
    request->SetBody(body.c_str());
    request->AddHeader("User-Agent", "Tarvi Braxel Client 4.3.1 (app)");
    request->AddHeader("Content-Type", "application/json");
    request->AddHeader("Cache-Control", "no-cache");
    // The trailing CR LF must not reach the wire; the expected list below holds the value without
    // it.
    request->AddHeader("Authorization", "Bearer secret-token\r\n");
    ASSERT_TRUE(request->SendRequest()) << c.wire;
    ASSERT_TRUE(PollUntilDone(*request));
    EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful) << c.wire;

    // The last logged request is the one just sent, because each case finishes before the next one
    // starts.
    const LoggedRequest sent = services_.Server().Requests().back();
    EXPECT_EQ(sent.method, c.wire);
    std::vector<std::pair<std::string, std::string>> ours;
    // Only the four headers the test added are kept; headers added by libcurl, such as Host, would
    // break an exact comparison.
    for (const auto& [name, value] : sent.headers) {
      if (name == "User-Agent" || name == "Content-Type" || name == "Cache-Control" || name == "Authorization") {
        ours.emplace_back(name, value);
      }
    }
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "Tarvi Braxel Client 4.3.1 (app)"},
                                                                      {"Content-Type", "application/json"},
                                                                      {"Cache-Control", "no-cache"},
                                                                      {"Authorization", "Bearer secret-token"}}))
        << c.wire;
    EXPECT_EQ(sent.body, c.sendsBody ? body : "") << c.wire;
    if (c.method == WebRequestMethod::Delete) {
      EXPECT_FALSE(sent.Header("Content-Length")) << "DELETE sends no body";
    }

    // The trace shows the header lines as they went out, without the secret
    // and without the outgoing body.
    bool headerTraced = false;
    // Every traced line is checked, not just the header dump: neither the token nor the JSON body
    // may appear anywhere. The dump shows each header as name:value with no space, and the
    // Authorization value is replaced by <hidden>.
    for (const auto& line : LogRecorder::Lines()) {
      EXPECT_EQ(line.text.find("secret-token"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(body), std::string::npos) << line.text;
      if (line.text.find("=> Send header") != std::string::npos) {
        headerTraced = true;
        EXPECT_NE(line.text.find("\r\nCache-Control:no-cache\r\n"), std::string::npos) << line.text;
        EXPECT_NE(line.text.find("\r\nAuthorization:<hidden>\r\n"), std::string::npos) << line.text;
      }
    }
    EXPECT_TRUE(headerTraced) << c.wire;
  }
}

// A 100,000-byte random body with status 201 checks three things: large bodies arrive whole,
// header lookup ignores case, and a value that contains colons (the X-Link URL) is kept whole
// after the first colon.
TEST_F(WebRequestCurlTest, CodeBodyAndHeadersComeBack) {
  ScriptedResponse response = Answer(201, ravo::test::RandomBytes(100'000, 7));
  response.headers = {{"X-Tarvi-Result-Count", "3"}, {"x-tarvi-result-count", "4"}, {"X-Link", "https://a.example:8443/b?c=d:e"},
                      {"x-tarvi-result-access-token", "new-secret-token"}};
  services_.Server().Script("/telemetry/v1/data", response);
  LogRecorder::Clear();
  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/data"));
  ASSERT_TRUE(request->SendRequest());
  ASSERT_TRUE(PollUntilDone(*request));
  EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
  EXPECT_EQ(request->GetResponseCode(), 201);
  ASSERT_EQ(request->GetResponseBodySize(), response.body.size());
  EXPECT_EQ(std::string(request->GetResponseBody(), request->GetResponseBodySize()), response.body);
  // Reading one byte past the body size must be in bounds, because the buffer keeps a terminating
  // NUL that lets GetResponseBody serve as a C string.
  EXPECT_EQ(request->GetResponseBody()[response.body.size()], '\0');
  // Both spellings of the result-count header fall under one case-insensitive key, and the later
  // value, 4, replaces the earlier 3.
  EXPECT_STREQ(request->GetResponseHeader("X-TARVI-RESULT-COUNT"), "4") << "a repeated header keeps the last value";
  EXPECT_STREQ(request->GetResponseHeader("x-link"), "https://a.example:8443/b?c=d:e");
  EXPECT_STREQ(request->GetResponseHeader("X-tarvi-Result-Access-Token"), "new-secret-token");
  // The trace shows the header lines that came back, a new token's value hidden.
  std::size_t hidden = 0;
  for (const LogLine& line : LogRecorder::Lines()) {
    EXPECT_EQ(line.text.find("new-secret-token"), std::string::npos) << line.text;
    // The masked text "x-tarvi-result-access-token:<hidden>\r\n" is 38 bytes, so the count of 47
    // is the size of the line as received with only its value masked. Exactly one such line must
    // appear.
    hidden += line.text.find("<= Recv header, 47 bytes: x-tarvi-result-access-token:<hidden>\r\n") != std::string::npos;
  }
  EXPECT_EQ(hidden, 1u);
  TransferStatistics statistics;
  EXPECT_TRUE(request->GetStatistics(statistics));
  // The statistics echo the requested URL, and downloadSize is exactly the 100,000 body bytes.
  EXPECT_STREQ(statistics.url.c_str(), ServiceUrl("/data").c_str());
  EXPECT_EQ(statistics.downloadSize, 100'000.0);
  EXPECT_GT(statistics.requestSize, 0);
}

TEST_F(WebRequestCurlTest, AServerErrorIsAResponseAndAnUnreachableHostFailsWithCodeZero) {
  services_.Server().Script("/telemetry/v1/broken", Answer(500, "down"));
  {
    auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/broken"));
    ASSERT_TRUE(request->SendRequest());
    // Poll is called first, so every pass runs it even after an earlier poll returned false.
    // polled stays true only if no poll reported a failure.
    bool polled = true;
    while (request->GetStatus() == WebRequestStatus::RequestSent) polled = request->Poll() && polled;
    EXPECT_TRUE(polled);
    EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
    EXPECT_EQ(request->GetResponseCode(), 500);
    EXPECT_STREQ(request->GetResponseBody(), "down");
  }
  // The connect-to entry sends closed.ravo.example on port 443 to the loopback port found by
  // ClosedPort, so the connection is refused.
  InstallProgramHooks(caFile_.string(), "closed.ravo.example:443:127.0.0.1:" + std::to_string(ClosedPort()));
  auto request = NewRequest(WebRequestMethod::Get, "https://closed.ravo.example/x");
  ASSERT_TRUE(request->SendRequest());
  bool lastPoll = true;
  while (request->GetStatus() == WebRequestStatus::RequestSent) lastPoll = request->Poll();
  EXPECT_FALSE(lastPoll) << "the poll that sees the failure says so";
  EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseFailed);
  // A transfer that never got an answer reports code 0. The 500 above, by contrast, counts as a
  // successful response.
  EXPECT_EQ(request->GetResponseCode(), 0);
}

// Sixteen sends take every handle, so the seventeenth send is refused and logs one failed
// handle-index check. That request stays in configuring and can be sent again later.
TEST_F(WebRequestCurlTest, ASeventeenthConcurrentRequestWaitsForAFreeHandle) {
  services_.Server().Script("/telemetry/v1/n", Answer(200, "n"));
  std::vector<WebRequestPtr> requests;
  for (int i = 0; i < 17; ++i) requests.push_back(NewRequest(WebRequestMethod::Get, ServiceUrl("/n")));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(requests[i]->SendRequest()) << i;
  LogRecorder::Clear();
  EXPECT_FALSE(requests[16]->SendRequest());
  EXPECT_EQ(LogRecorder::Count("index >= 0 && index < kNumHandles"), 1u);
  EXPECT_TRUE(requests[16]->IsConfiguring());

  // Finishing the first transfer frees its handle, and the waiting request then takes it.
  ASSERT_TRUE(PollUntilDone(*requests[0]));
  EXPECT_TRUE(requests[16]->SendRequest()) << "a finished transfer gave its handle back";
  for (auto& request : requests) {
    ASSERT_TRUE(PollUntilDone(*request));
    EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
  }
}

// The /held reply is scripted with stallAfter so the poller's own transfer never completes. Each
// poller->Poll() therefore keeps driving the shared transfers of the four /quick requests.
TEST_F(WebRequestCurlTest, OnePollerDrivesEveryTransferInFlight) {
  ScriptedResponse held = Answer(200, std::string(64, 'h'));
  held.stallAfter = 1;  // keeps the poller's own transfer open
  services_.Server().Script("/telemetry/v1/held", held);
  services_.Server().Script("/telemetry/v1/quick", Answer(200, "quick answer"));
  auto poller = NewRequest(WebRequestMethod::Get, ServiceUrl("/held"));
  std::vector<WebRequestPtr> others;
  for (int i = 0; i < 4; ++i) others.push_back(NewRequest(WebRequestMethod::Get, ServiceUrl("/quick")));
  ASSERT_TRUE(poller->SendRequest());
  for (auto& request : others) ASSERT_TRUE(request->SendRequest());

  // Only the poller is polled; the others' bodies arrive all the same.
  auto allArrived = [&] {
    // 12 is the length of "quick answer". A body of this size shows that the data arrived, even
    // while the request's status still reads RequestSent.
    return std::all_of(others.begin(), others.end(), [](const WebRequestPtr& r) { return r->GetResponseBodySize() == 12; });
  };
  ASSERT_TRUE(ravo::test::WaitUntil(
      [&] {
        if (allArrived()) return true;
        poller->Poll();
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  // The extra polls let the poller collect the finished transfers' completion messages on behalf
  // of the other requests.
  for (int pass = 0; pass < 20; ++pass) poller->Poll();  // collect the completions
  for (auto& request : others) {
    // A collected result is not yet applied: each request reads RequestSent until its own Poll
    // picks the result up.
    EXPECT_EQ(request->GetStatus(), WebRequestStatus::RequestSent);
    EXPECT_TRUE(request->Poll()) << "one poll picks up the result another poll collected";
    EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
    EXPECT_STREQ(request->GetResponseBody(), "quick answer");
  }
  EXPECT_EQ(poller->GetStatus(), WebRequestStatus::RequestSent);
  // Resetting a request that is still in flight abandons its transfer, returns its handle and puts
  // the request back into configuring.
  EXPECT_TRUE(poller->ResetRequest()) << "an abandoned transfer frees its handle";
  EXPECT_TRUE(poller->IsConfiguring());
}

// Three sends on one request, with ClearResponse between them, plus one send on a second request,
// all arrive on the same server-side connection. This shows the connection is kept and shared
// across handles.
TEST_F(WebRequestCurlTest, RepeatedRequestsToOneHostReuseOneConnection) {
  services_.Server().Script("/telemetry/v1/again", Answer(200, "again"));
  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/again"));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // A finished request must be cleared before it can be sent again, because SendRequest
      // refuses outside configuring.
      ASSERT_TRUE(request->ClearResponse());
    }
    ASSERT_TRUE(request->SendRequest());
    ASSERT_TRUE(PollUntilDone(*request));
    ASSERT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
  }
  auto other = NewRequest(WebRequestMethod::Get, ServiceUrl("/again"));
  ASSERT_TRUE(other->SendRequest());
  ASSERT_TRUE(PollUntilDone(*other));
  const auto logged = services_.Server().RequestsFor("/telemetry/v1/again");
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& r : logged) EXPECT_EQ(r.connection, logged[0].connection);
}

TEST_F(WebRequestCurlTest, UntrustedPeersPlainHttpAndLongRedirectChainsFail) {
  std::vector<ScriptedResponse> chain;
  // Builds hop0 through hop10, each redirecting to the next, with hop11 as the final answer.
  // Starting from hop1 takes ten redirects; starting from hop0 takes eleven.
  for (int i = 0; i < 11; ++i) {
    ScriptedResponse hop;
    hop.redirectTo = ServiceUrl("/hop" + std::to_string(i + 1));
    services_.Server().Script("/telemetry/v1/hop" + std::to_string(i), hop);
  }
  services_.Server().Script("/telemetry/v1/hop11", Answer(200, "end"));
  ScriptedResponse toHttp;
  // Redirects an https request to plain http, which must be refused.
  toHttp.redirectTo = "http://services.ravo.example/telemetry/v1/hop11";
  services_.Server().Script("/telemetry/v1/to-http", toHttp);

  auto run = [&](const std::string& url) {
    auto request = NewRequest(WebRequestMethod::Get, url);
    EXPECT_TRUE(request->SendRequest()) << url;
    EXPECT_TRUE(PollUntilDone(*request)) << url;
    return request->GetStatus();
  };
  EXPECT_EQ(run(ServiceUrl("/hop1")), WebRequestStatus::ResponseSuccessful) << "ten redirects are followed";
  EXPECT_EQ(run(ServiceUrl("/hop0")), WebRequestStatus::ResponseFailed) << "an eleventh is not";
  {
    // The handle of a refused redirect serves the next request.
    auto refused = NewRequest(WebRequestMethod::Get, ServiceUrl("/to-http"));
    ASSERT_TRUE(refused->SendRequest());
    ASSERT_TRUE(PollUntilDone(*refused));
    EXPECT_EQ(refused->GetStatus(), WebRequestStatus::ResponseFailed);
    // After the refused redirect has let go of its handle, a plain request to hop11 still
    // succeeds.
    EXPECT_EQ(run(ServiceUrl("/hop11")), WebRequestStatus::ResponseSuccessful);
  }
  EXPECT_EQ(run("http://services.ravo.example/telemetry/v1/hop11"), WebRequestStatus::ResponseFailed);

  // A host the certificate does not name, reached at the same server.
  const std::string port = std::to_string(services_.Server().Port());
  // Keeps the fixture's usual mapping and adds one that sends wrong.ravo.example:443 to the same
  // server. Only the certificate's name check can then fail the request.
  InstallProgramHooks(caFile_.string(), services_.ConnectTo() + ",wrong.ravo.example:443:127.0.0.1:" + port);
  EXPECT_EQ(run("https://wrong.ravo.example/telemetry/v1/hop11"), WebRequestStatus::ResponseFailed);

  // A CA the program was not handed.
  ravo::test::TestCertificateAuthority foreign("Foreign CA");
  const auto foreignFile = temp() / "foreign-ca.pem";
  ravo::test::WriteFile(foreignFile, foreign.CertificatePem());
  // Hands the program only the foreign CA's certificate, so the fake server's certificate no
  // longer verifies.
  InstallProgramHooks(foreignFile.string(), services_.ConnectTo());
  EXPECT_EQ(run(ServiceUrl("/hop11")), WebRequestStatus::ResponseFailed);

  // Only run(hop1) and run(hop11) after the refused redirect got there. The eleven-hop chain, the
  // plain-http request, the wrong-name request and the foreign-CA request all failed first.
  EXPECT_EQ(services_.Server().RequestsFor("/telemetry/v1/hop11").size(), 2u) << "only the trusted https requests got there";
}

// The subject-hash file name OpenSSL looks for in a certificate folder.
std::string HashedName(const std::string& pem) {
  // Parses the PEM from memory. X509_subject_name_hash yields the value used by OpenSSL's
  // hashed-folder lookup, and it is printed as eight hex digits with a .0 suffix.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  BIO_free(bio);
  return name;
}

// The fixture's CA is placed everywhere OpenSSL or libcurl might look: the bundle variables and a
// hashed folder named by SSL_CERT_DIR. The program is handed an empty CA file, and the request
// must still fail with nothing logged by the server, so none of those places may be consulted.
TEST_F(WebRequestCurlTest, TheMachinesStoresAndEnvironmentAreNotTrusted) {
  const auto folder = temp() / "certs";
  ravo::test::WriteFile(folder / HashedName(ca_.CertificatePem()), ca_.CertificatePem());
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) env_.Set(name, caFile_.string());
  env_.Set("SSL_CERT_DIR", folder.string());
  InstallProgramHooks("", services_.ConnectTo());
  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/discovery"));
  ASSERT_TRUE(request->SendRequest());
  ASSERT_TRUE(PollUntilDone(*request));
  EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseFailed);
  EXPECT_TRUE(services_.Server().Requests().empty());
}

// The root certificates embedded as a resource must match the system bundle byte for byte.
TEST(WebRequestRootsTest, TheBuiltInBundleIsTheBuildsCaCertificates) {
  auto roots = ravo::platform::ResourceBytes(ravo::platform::RT_RCDATA, ravo::platform::IDR_ROOT_CERTIFICATES);
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(std::string(*roots), ravo::test::ReadFile("/etc/ssl/certs/ca-certificates.crt"));
}

// Two rounds show that teardown can be undone: creating a request after the last one was destroyed
// sets the shared libcurl state up again.
TEST_F(WebRequestCurlTest, TheLastRequestTearsLibcurlDownAndANewOneSetsItUp) {
  services_.Server().Script("/telemetry/v1/x", Answer(200, "x"));
  EXPECT_FALSE(WebRequestCurl::SharedStateActive());
  for (int round = 0; round < 2; ++round) {
    auto first = NewRequest(WebRequestMethod::Get, ServiceUrl("/x"));
    auto second = NewRequest(WebRequestMethod::Get, ServiceUrl("/x"));
    EXPECT_TRUE(WebRequestCurl::SharedStateActive());
    ASSERT_TRUE(first->SendRequest());
    ASSERT_TRUE(second->SendRequest());
    ASSERT_TRUE(PollUntilDone(*first));
    EXPECT_EQ(first->GetStatus(), WebRequestStatus::ResponseSuccessful) << round;
    first.reset();
    EXPECT_TRUE(WebRequestCurl::SharedStateActive());
    second.reset();  // destroyed in flight or not, it lets go of its handle
    // The shared state ends only when the last request is gone.
    EXPECT_FALSE(WebRequestCurl::SharedStateActive());
  }
}

// An empty URL and method None each log the same refusal. Sending while in flight or after
// completion logs the other refusal, twice in total.
TEST_F(WebRequestCurlTest, SendRequestRefusesOutsideConfiguringAndWithoutUrlOrMethod) {
  services_.Server().Script("/telemetry/v1/x", Answer(200, "x"));
  auto noUrl = NewRequest(WebRequestMethod::Get, "");
  EXPECT_FALSE(noUrl->SendRequest());
  auto noMethod = NewRequest(WebRequestMethod::None, ServiceUrl("/x"));
  EXPECT_FALSE(noMethod->SendRequest());
  EXPECT_EQ(LogRecorder::Count("Can't call SendRequest with no url or request method"), 2u);

  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/x"));
  ASSERT_TRUE(request->SendRequest());
  EXPECT_FALSE(request->SendRequest());
  // ClearAll is refused while the transfer is in flight.
  EXPECT_FALSE(request->ClearAll());
  ASSERT_TRUE(PollUntilDone(*request));
  EXPECT_FALSE(request->SendRequest());
  EXPECT_EQ(LogRecorder::Count("Can't call SendRequest while a request is not being configured!"), 2u);
  // ResetRequest takes a completed request back to configuring; a second call has nothing to
  // reset, so it returns false.
  EXPECT_TRUE(request->ResetRequest());
  EXPECT_FALSE(request->ResetRequest()) << "already configuring";

  // The refused requests held no handle: sixteen others still fit.
  std::vector<WebRequestPtr> full;
  for (int i = 0; i < 16; ++i) {
    full.push_back(NewRequest(WebRequestMethod::Get, ServiceUrl("/x")));
    EXPECT_TRUE(full.back()->SendRequest()) << i;
  }
  for (auto& r : full) ASSERT_TRUE(PollUntilDone(*r));
}

// An answer's buffer is reallocated a logarithmic number of times and
// copies less than twice the answer, so its time is linear in its size; an
// answer one byte past the limit fails its transfer with one ERROR line
// and keeps no memory.
TEST_F(WebRequestCurlTest, AnAnswerCostsLinearWorkAndOnePastTheLimitFailsItsTransfer) {
  // 8u << 20 is 8,388,608 bytes, the figure in the expected error text.
  constexpr std::uint32_t kLimit = 8u << 20;
  WebTransportSettings transport = GetWebTransportSettings();
  transport.maxResponseBodyBytes = kLimit;
  ASSERT_TRUE(SetWebTransportSettings(transport));
  const std::string atLimit = ravo::test::RandomBytes(kLimit, 3);
  services_.Server().Script("/telemetry/v1/at-limit", Answer(200, atLimit));
  services_.Server().Script("/telemetry/v1/past-limit", Answer(200, atLimit + "!"));
  SdkHooks hooks = InstalledSdkHooks();
  // Routing SDK allocations through CountingAllocator records every size that the body buffer
  // requests.
  hooks.alloc = &CountingAllocator::Alloc;
  hooks.free = &CountingAllocator::Free;
  InstallSdkHooks(hooks);

  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/at-limit"));
  CountingAllocator::Reset();
  ASSERT_TRUE(request->SendRequest());
  ASSERT_TRUE(PollUntilDone(*request));
  ASSERT_EQ(request->GetStatus(), WebRequestStatus::ResponseSuccessful);
  ASSERT_EQ(request->GetResponseBodySize(), kLimit);
  EXPECT_EQ(std::string(request->GetResponseBody(), kLimit), atLimit);
  std::size_t large = 0;
  std::size_t allocated = 0;
  // Doubling from 2 KiB to 8 MiB passes through twelve sizes of 4096 bytes or more, from 4 KiB to
  // 8 MiB, so the bound of 14 leaves room for the final step. Those twelve sizes sum to just under
  // 16 MiB, about twice the limit, which is within the 3× bound.
  for (std::size_t size : CountingAllocator::Sizes()) {
    allocated += size;
    large += size >= 4096 ? 1 : 0;
  }
  EXPECT_LE(large, 14u) << "reallocations of the body: doubling from 2 KiB, and the last step";
  EXPECT_LE(allocated, 3u * kLimit) << "bytes allocated, and so copied at most";

  LogRecorder::Clear();
  auto past = NewRequest(WebRequestMethod::Get, ServiceUrl("/past-limit"));
  ASSERT_TRUE(past->SendRequest());
  ASSERT_TRUE(PollUntilDone(*past));
  EXPECT_EQ(past->GetStatus(), WebRequestStatus::ResponseFailed);
  // After the overflow, the request holds neither body nor capacity, so nothing received before
  // the cut is kept.
  EXPECT_EQ(past->GetResponseBodySize(), 0u);
  EXPECT_EQ(past->ResponseBodyCapacity(), 0u);
  // Exactly one error line is logged, and it names the limit and the URL.
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
            std::vector<std::string>{"[WebRequest] The answer passes the limit of 8388608 bytes; its transfer is stopped: " +
                                     ServiceUrl("/past-limit")});
}

// The counting hooks are installed after the request is created, so the allocations they count and
// fail belong to the transfer. A 50,000-byte body must grow past the FailFrom(8192) threshold, and
// that failed growth must fail the transfer and leave no body.
TEST_F(WebRequestCurlTest, AFailedBodyGrowthFailsTheTransfer) {
  services_.Server().Script("/telemetry/v1/big", Answer(200, std::string(50'000, 'b')));
  auto request = NewRequest(WebRequestMethod::Get, ServiceUrl("/big"));
  SdkHooks hooks = InstalledSdkHooks();
  hooks.alloc = &CountingAllocator::Alloc;
  hooks.free = &CountingAllocator::Free;
  CountingAllocator::Reset();
  InstallSdkHooks(hooks);
  CountingAllocator::FailFrom(8192);
  ASSERT_TRUE(request->SendRequest());
  ASSERT_TRUE(PollUntilDone(*request));
  EXPECT_EQ(request->GetStatus(), WebRequestStatus::ResponseFailed);
  EXPECT_EQ(request->GetResponseBodySize(), 0u);
  EXPECT_GE(LogRecorder::Count("Unable to allocate the BodyBuffer"), 1u);
  CountingAllocator::FailFrom(0);
}

}  // namespace
}  // namespace vorda::test
