/*
 * Tests for manual-reset events: a set event stays set through any number of waits until
 * ResetEvent, and its initial state is honoured. Auto-reset and named events are refused with a
 * null handle, and a null handle given to SetEvent fails with ERROR_INVALID_HANDLE.
 */
#include <gtest/gtest.h>

#include "platform/event.h"

namespace ravo::platform {
namespace {

TEST(EventTest, ManualResetStaysSetUntilReset) {
  UniqueHandle event(CreateEventW(nullptr, 1, 0, nullptr));
  ASSERT_TRUE(event);
  // A wait with a zero timeout only polls the state and never blocks.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event.get()));
  EXPECT_TRUE(SetEvent(event.get()));  // setting twice is one set state
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);  // a wait does not consume it
  EXPECT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(event.get()));  // resetting a clear event is fine
}

TEST(EventTest, InitialStateAndRefusedKinds) {
  UniqueHandle set(CreateEventW(nullptr, 1, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(set.get(), 0), WAIT_OBJECT_0);
  // A zero in the second argument asks for an auto-reset event.
  EXPECT_EQ(CreateEventW(nullptr, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateEventW(nullptr, 1, 0, u"Named"), nullptr);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace ravo::platform
