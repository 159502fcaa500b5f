/*
 * Tests ListenerList<int>: entries are called in the order they were added, a target added twice
 * is called twice, and cloneInto copies every entry. An empty notify allocates nothing. A listener
 * added during a notification is first called by the next one, and an add from another thread
 * blocks while a notification runs. Recorder logs "name:value" into a shared vector so call order
 * can be compared as a list.
 */
#include "vorda_sdk/core/listener_list.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk_test_support.h"
#include "support/test_time.h"

namespace vorda {
namespace {

using test::CountingAllocator;
using test::CountingHooks;
using test::ScopedSdkHooks;

struct Recorder {
  std::string name;
  std::vector<std::string>* calls;
  void OnEvent(int value) { calls->push_back(name + ":" + std::to_string(value)); }
};

TEST(ListenerListTest, CallsInOrderOfAddingAndDuplicatesTwice) {
  ScopedSdkHooks hooks(CountingHooks());
  std::vector<std::string> calls;
  Recorder a{"a", &calls};
  Recorder b{"b", &calls};
  {
    ListenerList<int> list;
    list.notify(1);
    EXPECT_TRUE(calls.empty());
    // CountingAllocator recorded no allocation sizes for a notify on an empty list.
    EXPECT_TRUE(CountingAllocator::Sizes().empty()) << "an empty notification allocates nothing";

    list.add(&a, &Recorder::OnEvent);
    list.add(&b, &Recorder::OnEvent);
    // add returns the new entry; HasTarget matches only the object it was given.
    auto* again = list.add(&a, &Recorder::OnEvent);
    EXPECT_TRUE(again->HasTarget(&a));
    EXPECT_FALSE(again->HasTarget(&b));
    list.notify(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:2", "b:2", "a:2"}));

    calls.clear();
    ListenerList<int> copies;
    list.cloneInto(copies);
    copies.notify(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:3", "b:3", "a:3"}));
  }
  // The lists went out of scope at the closing brace above.
  EXPECT_EQ(CountingAllocator::Live(), 0u) << "destroying the lists deleted their listeners";
}

// Adds late only when the value is 1, so the second notify does not add it again.
struct SelfAdding {
  ListenerList<int>* list;
  std::vector<std::string>* calls;
  Recorder late;
  void OnEvent(int value) {
    calls->push_back("adder:" + std::to_string(value));
    if (value == 1) list->add(&late, &Recorder::OnEvent);
  }
};

TEST(ListenerListTest, AListenerAddedDuringANotificationIsCalledFromTheNextOne) {
  ScopedSdkHooks hooks;
  std::vector<std::string> calls;
  ListenerList<int> list;
  SelfAdding adder{&list, &calls, Recorder{"late", &calls}};
  list.add(&adder, &SelfAdding::OnEvent);
  list.notify(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"adder:1"}));
  list.notify(2);
  // late is called after adder on the second notification.
  EXPECT_EQ(calls, (std::vector<std::string>{"adder:1", "adder:2", "late:2"}));
}

// Holds the notification until released.
struct Blocker {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  void OnEvent(int) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
};

// Whether thread `tid` of this process is asleep (blocked on a lock, say).
bool ThreadSleeps(pid_t tid) {
  // Reads the procfs stat line. The state letter follows ") " after the command name, and rfind is
  // used because that name may itself contain ')'. 'S' is interruptible sleep.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(ListenerListTest, AnotherThreadsAddWaitsForARunningNotification) {
  ScopedSdkHooks hooks;
  ListenerList<int> list;
  Blocker blocker;
  list.add(&blocker, &Blocker::OnEvent);
  std::thread notifier([&] { list.notify(1); });
  {
    // Waits until the notifier is inside the listener, so the add below overlaps a running
    // notification.
    std::unique_lock lock(blocker.mutex);
    blocker.changed.wait(lock, [&] { return blocker.entered; });
  }
  std::atomic<bool> added{false};
  std::atomic<pid_t> adderId{0};
  std::vector<std::string> calls;
  Recorder other{"other", &calls};
  std::thread adder([&] {
    // A kernel thread id, which matches the /proc/self/task entries.
    adderId = static_cast<pid_t>(::syscall(SYS_gettid));
    list.add(&other, &Recorder::OnEvent);
    added = true;
  });
  // The add cannot finish while the listener runs: it blocks.
  EXPECT_TRUE(ravo::test::WaitUntil([&] { return adderId != 0 && (added || ThreadSleeps(adderId)); }));
  // WaitUntil returns once the adder either finished or sleeps. added still false means it slept,
  // blocked in add.
  EXPECT_FALSE(added);
  {
    std::lock_guard lock(blocker.mutex);
    blocker.released = true;
  }
  blocker.changed.notify_all();
  notifier.join();
  adder.join();
  EXPECT_TRUE(added);
  // The blocked add finished after the running notification, and no later notify ran, so other was
  // never called.
  EXPECT_TRUE(calls.empty()) << "the addition came after the notification's copy";
}

}  // namespace
}  // namespace vorda
