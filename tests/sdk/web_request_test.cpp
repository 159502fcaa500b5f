/*
 * Tests the transport-independent bookkeeping of WebRequest through OfflineRequest, whose
 * SendRequest only marks the request sent and whose Finish marks it successful. Response header
 * lines are fed in one at a time, as a transport would hand them over, to check how names and
 * values are split, replaced and looked up. Body appends are checked for a 2048-byte start, for
 * growth by doubling up to the body limit, and for emptying when an allocation is refused or the
 * limit is passed. The status moves from configuring to sent to successful: setters are refused
 * while sent, and ClearAll works again once finished.
 */
#include "vorda_sdk/core/web_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace vorda {
namespace {

using test::CountingAllocator;
using test::CountingHooks;
using test::LogRecorder;
using test::ScopedSdkHooks;

// The request's own bookkeeping, without a transport.
class OfflineRequest final : public WebRequest {
 public:
  // Leaving the configuring state is all a send does here; the refused setter calls in the last
  // test depend on it.
  bool SendRequest() override {
    SetStatus(WebRequestStatus::RequestSent);
    return true;
  }
  bool ResetRequest() override { return false; }
  bool Poll() override { return true; }
  // Gives the request a finished status, which is what lets ClearAll succeed again after the send.
  void Finish() { SetStatus(WebRequestStatus::ResponseSuccessful); }
};

TEST(WebRequestTest, ResponseHeaderLinesAreSplitAsTheyArrive) {
  ScopedSdkHooks hooks;
  struct Case {
    std::string line;
    const char* name;      // null: nothing stored
    std::string value;
  } cases[] = {
      {"Content-Type: application/json\r\n", "Content-Type", "application/json"},
      {"X-Two:  v\r\n", "X-Two", " v"},  // one leading blank goes, the second stays
      {"X-Empty:\r\n", "X-Empty", ""},
      {"Location: https://a.example:8443/b?c=d:e\r\n", "Location", "https://a.example:8443/b?c=d:e"},
      {"X-Lf-Only: yes\n", "X-Lf-Only", "yes"},
      {"HTTP/1.1 200 OK\r\n", nullptr, ""},
      {"\r\n", nullptr, ""},
  };
  // Each case gets a fresh request, so at most one stored header is expected.
  for (const auto& c : cases) {
    OfflineRequest request;
    request.StoreResponseHeaderLine(c.line.data(), c.line.size());
    // A status line and a bare line end store nothing, so only the count is checked.
    if (!c.name) {
      EXPECT_EQ(request.GetResponseHeaders().size(), 0u) << c.line;
      continue;
    }
    ASSERT_EQ(request.GetResponseHeaders().size(), 1u) << c.line;
    EXPECT_STREQ(request.GetResponseHeaders()[0].name.c_str(), c.name);
    EXPECT_EQ(request.GetResponseHeaders()[0].value.c_str(), c.value) << c.line;
  }

  // A repeated name, in any case, replaces the value; lookups ignore case.
  OfflineRequest request;
  // The first and third lines differ only in case, so the third replaces the value "3" with "4"
  // and two headers remain.
  for (std::string line : {"X-tarvi-Result-Count: 3\r\n", "Date: today\r\n", "x-tarvi-result-count: 4\r\n"}) {
    request.StoreResponseHeaderLine(line.data(), line.size());
  }
  EXPECT_EQ(request.GetResponseHeaders().size(), 2u);
  EXPECT_STREQ(request.GetResponseHeader("X-TARVI-RESULT-COUNT"), "4");
  EXPECT_STREQ(request.GetResponseHeader("date"), "today");
  // Clearing first makes the count below cover exactly the two failed lookups that follow, one of
  // them with a null name.
  LogRecorder::Clear();
  EXPECT_EQ(request.GetResponseHeader("Content-Type"), nullptr);
  EXPECT_EQ(request.GetResponseHeader(nullptr), nullptr);
  EXPECT_EQ(LogRecorder::Count("[WebRequest] Response header not found!"), 2u);
  // The lookup for optional headers finds the same, and logs nothing when it does not.
  EXPECT_STREQ(request.FindResponseHeader("DATE"), "today");
  EXPECT_EQ(request.FindResponseHeader("Content-Type"), nullptr);
  EXPECT_EQ(request.FindResponseHeader(nullptr), nullptr);
  // The count is still 2, so the Find lookups, null name included, added no log line.
  EXPECT_EQ(LogRecorder::Count("[WebRequest] Response header not found!"), 2u);
}

TEST(WebRequestTest, BodyGrowsByDoublingAndAFailedGrowthEmptiesIt) {
  ScopedSdkHooks hooks(CountingHooks());
  OfflineRequest request;
  EXPECT_EQ(request.ResponseBodyCapacity(), 2048u);
  const std::string piece(2047, 'x');
  ASSERT_TRUE(request.AppendResponseBody(piece.data(), piece.size()));
  // The buffer also holds a terminating NUL: 2047 + 1 = 2048 fills it exactly without growth.
  EXPECT_EQ(request.ResponseBodyCapacity(), 2048u) << "2047 bytes and the NUL fit";
  EXPECT_EQ(request.GetResponseBody()[2047], '\0');
  // One more byte needs 2049 bytes with the NUL, so the capacity doubles from 2048 to 4096.
  ASSERT_TRUE(request.AppendResponseBody("y", 1));
  EXPECT_EQ(request.ResponseBodyCapacity(), 4096u);
  EXPECT_EQ(request.GetResponseBodySize(), 2048u);
  EXPECT_EQ(std::string(request.GetResponseBody()), piece + "y");

  // 2048 + 3000 + 1 = 5049 bytes exceed the capacity of 4096, so the next append must grow the
  // buffer while the counting allocator refuses it.
  CountingAllocator::FailFrom(4096);
  const std::string big(3000, 'z');
  EXPECT_FALSE(request.AppendResponseBody(big.data(), big.size()));
  EXPECT_EQ(request.GetResponseBodySize(), 0u);
  EXPECT_EQ(request.ResponseBodyCapacity(), 0u);
  EXPECT_STREQ(request.GetResponseBody(), "");
  EXPECT_EQ(LogRecorder::Count("Unable to allocate the BodyBuffer"), 1u);
  CountingAllocator::FailFrom(0);
  // After the failure the capacity is 0, so this append starts a buffer from nothing.
  EXPECT_TRUE(request.AppendResponseBody("ab", 2)) << "the next transfer starts a new buffer";
  EXPECT_STREQ(request.GetResponseBody(), "ab");
}

// Pieces as the transport hands them over: the buffer is reallocated a
// logarithmic number of times and copies less than the body's size twice
// over, whatever the size; past the limit the body is dropped.
TEST(WebRequestTest, ABodyCostsWorkLinearInItsSizeUpToItsLimit) {
  ScopedSdkHooks hooks(CountingHooks());
  OfflineRequest request;
  request.SetResponseBodyLimit(8u << 20);
  const std::string piece(16 * 1024, 'p');
  CountingAllocator::Reset();
  // 512 pieces of 16384 bytes reach the 8388608-byte limit exactly.
  for (std::uint32_t size = 0; size < (8u << 20); size += piece.size()) {
    ASSERT_TRUE(request.AppendResponseBody(piece.data(), piece.size())) << size;
  }
  EXPECT_EQ(request.GetResponseBodySize(), 8u << 20);
  const std::vector<std::size_t> sizes = CountingAllocator::Sizes();
  std::size_t allocated = 0;
  for (std::size_t size : sizes) allocated += size;
  // Doubling from 2048 takes twelve steps to reach 8 MiB, so the bound of 14 only holds for
  // geometric growth.
  EXPECT_LE(sizes.size(), 14u) << "reallocations";
  // Doubled sizes sum to less than twice the last one, plus the NUL bytes.
  EXPECT_LE(allocated, 2u * (8u << 20) + 2) << "bytes allocated, and so copied at most";
  // The last step stops at the limit plus the NUL instead of doubling to 16 MiB.
  EXPECT_EQ(request.ResponseBodyCapacity(), (8u << 20) + 1) << "the limit bounds the last step";

  LogRecorder::Clear();
  // One byte past the limit fails the append and frees the whole body.
  EXPECT_FALSE(request.AppendResponseBody("z", 1));
  EXPECT_EQ(request.GetResponseBodySize(), 0u);
  EXPECT_EQ(request.ResponseBodyCapacity(), 0u) << "the memory is returned";
  EXPECT_EQ(LogRecorder::Texts(kSdkLogError),
            std::vector<std::string>{"[WebRequest] The answer passes the limit of 8388608 bytes; its transfer is stopped: "});
}

TEST(WebRequestTest, SettersOnlyWhileConfiguringAndClearAllResetsEverything) {
  ScopedSdkHooks hooks;
  OfflineRequest request;
  ASSERT_TRUE(request.SetMethod(WebRequestMethod::Post));
  ASSERT_TRUE(request.SetUrl("https://services.ravo.example/x"));
  ASSERT_TRUE(request.SetBody("{}"));
  // A null URL is accepted but leaves the stored URL as it was.
  ASSERT_TRUE(request.SetUrl(nullptr));
  EXPECT_STREQ(request.GetUrl(), "https://services.ravo.example/x");
  ASSERT_TRUE(request.AddHeader("Authorization", "Bearer t\r\n"));
  // Null name and value are accepted and stored as empty strings.
  ASSERT_TRUE(request.AddHeader(nullptr, nullptr));
  EXPECT_STREQ(request.GetRequestHeaders()[0].value.c_str(), "Bearer t") << "the line end is removed";
  EXPECT_STREQ(request.GetRequestHeaders()[1].name.c_str(), "");

  // From here the status is RequestSent, and each setter and clear below is refused.
  request.SendRequest();
  EXPECT_FALSE(request.SetMethod(WebRequestMethod::Get));
  EXPECT_FALSE(request.SetUrl("https://other.example"));
  EXPECT_FALSE(request.SetBody("x"));
  EXPECT_FALSE(request.AddHeader("A", "b"));
  EXPECT_FALSE(request.ClearAll());
  EXPECT_FALSE(request.ClearResponse());
  EXPECT_EQ(LogRecorder::Count("[WebRequest] Can't call ClearAll while a request is still in flight!"), 1u);
  EXPECT_EQ(LogRecorder::Count("[WebRequest] Can't call ClearResponse while a request is still in flight!"), 1u);
  EXPECT_EQ(request.GetMethod(), WebRequestMethod::Post);

  // The transport-side calls still work while the request is sent, unlike the setters.
  request.AppendResponseBody("body", 4);
  request.StoreResponseHeaderLine("A: b\r\n", 6);
  request.Finish();
  // After Finish, ClearAll resets method, URL, body, both header lists, the response body and the
  // code, and returns to configuring.
  EXPECT_TRUE(request.ClearAll());
  EXPECT_TRUE(request.IsConfiguring());
  EXPECT_EQ(request.GetMethod(), WebRequestMethod::None);
  EXPECT_STREQ(request.GetUrl(), "");
  EXPECT_STREQ(request.GetBody(), "");
  EXPECT_EQ(request.GetRequestHeaders().size(), 0u);
  EXPECT_EQ(request.GetResponseHeaders().size(), 0u);
  EXPECT_EQ(request.GetResponseBodySize(), 0u);
  EXPECT_STREQ(request.GetResponseBody(), "");
  EXPECT_EQ(request.GetResponseCode(), 0);
}

}  // namespace
}  // namespace vorda
