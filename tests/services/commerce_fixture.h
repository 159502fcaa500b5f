// The fixture of the offer catalog's and the promotion services' tests: the
// header lines every command sends, answers awaited without a tick (so a
// failure is seen before the service recovers from it), and plain replies.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/services_fixture.h"
#include "support/service_answers.h"

namespace vorda::test {

class CommerceTest : public ServicesTest {
 protected:
  // The header lines of every command, in order: User-Agent, Content-Type, Cache-Control, the bearer.
  static std::vector<std::string> CommandLines();
  // `status` with `body` as it stands (odd bodies too).
  static ravo::test::ScriptedResponse Reply(int status, const std::string& body);
  // Waits for `service`'s answer without ticking and gives the status it stored.
  ErrorStatus AnswerOf(SubSystem& service);

  template <typename ServiceClass>
  ServiceClass& Get() {
    return static_cast<ServiceClass&>(*Service(ServiceClass::ServiceTraits::kId));
  }
};

// A fixed field holds exactly `text` cut to its N - 1 characters, and its NUL.
template <std::size_t N>
void ExpectField(const char (&field)[N], const std::string& text) {
  EXPECT_EQ(field[N - 1], '\0');
  EXPECT_EQ(std::string(field), text.substr(0, N - 1));
}

}  // namespace vorda::test
