// Token refresh: keeps the signed-in user's access token fresh. It takes
// the refresh token out of the sign-on answer (or the injected tokens);
// while a user is signed in it looks at the access token's expiry every
// quarter of the refresh margin, and once the token expires within the
// margin it asks the sign-on endpoint for new tokens and hands the new
// access token to sign-on, which announces it to every service. It sends
// by itself from its tick; the program only starts, ticks and stops it.
//
// Threads: the ticking thread (the sign-on answer arrives there too).
#pragma once

#include <cstdint>
#include <optional>

#include "vorda_sdk/core/shared_data.h"
#include "vorda_sdk/services/service_template.h"

namespace vorda {

struct SsoRefreshTraits : StandardServiceTraits {
  static constexpr SubSystemId kId = SubSystemId::SsoRefresh;
  static constexpr const char* kModeNames[] = {"None", "CountDown", nullptr};
  // With the "Default" settings: a margin of 60 seconds.
  static SubSystem* Create();
};

class SsoRefresh final : public StandardService<SsoRefreshTraits> {
 public:
  static constexpr std::uint32_t kCountDown = 1;

  // Of the settings only the refresh margin is used.
  explicit SsoRefresh(const SharedSettings& settings);

  // Counts down while a user is signed in; a due token is refreshed at
  // most once per quarter of the margin. The first check comes on the first
  // tick in CountDown, whatever the monotonic clock reads.
  ErrorStatus tick(float deltaSeconds) override;
  // The sign-on answer (type 1) goes to UpdateRefreshToken and its result
  // is answered, not stored; discovery entries and account broadcasts as
  // the base; other types answer 21.
  ErrorStatus HandleMessage(MessageType type, JsonObject* payload) override;
  ErrorStatus handleWebResponse(WebRequest* webRequest) override;

  // Keeps the answer's "refreshToken" (38 without one) even when its
  // expiries are missing or not positive (39 for the access token, 40 for
  // the refresh token).
  ErrorStatus UpdateRefreshToken(JsonObject& answer);
  // POST {sso}/auth/tokens with the refresh token, under the application header.
  ErrorStatus SendRefreshRequest();

  const SdkString& refreshToken() const { return refreshToken_; }

 private:
  ErrorStatus handleRefreshResponse(const WebRequest& response);

  SdkString refreshToken_;
  SdkString accountType_{"platform"};
  SharedSettings settings_;
  std::optional<std::int64_t> lastCheckTime_;  // monotonic seconds; none before the first check
};

}  // namespace vorda
