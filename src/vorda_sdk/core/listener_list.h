// Listener lists: how the library tells interested parties about events
// (state changes, job results, status callbacks). A listener is an object and
// one of its member functions; the list owns its listeners, which live until
// the list is destroyed or their target is removed (an owner that dies first).
//
// Thread-safety: every operation takes the list's recursive mutex. A
// notification holds it while it calls the listeners, over a copy of the list,
// so a listener may add to or notify the same list from its own thread (an
// addition is called from the next notification on), and another thread's
// add or notify waits until the running notification ends.
#pragma once

#include <mutex>

#include "vorda_sdk/core/sdk_utils.h"
#include "vorda_sdk/core/sdk_vector.h"

namespace vorda {

template <typename... Args>
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Call(Args... args) = 0;
  // A new listener with the same target and function (SdkAlloc memory).
  virtual Listener* Clone() const = 0;
  virtual bool HasTarget(const void* object) const = 0;
};

template <typename Target, typename... Args>
class MemberListener final : public Listener<Args...> {
 public:
  using Function = void (Target::*)(Args...);
  MemberListener(Target* target, Function function) : target_(target), function_(function) {}
  void Call(Args... args) override { (target_->*function_)(args...); }
  Listener<Args...>* Clone() const override { return SdkNew<MemberListener>(target_, function_); }
  bool HasTarget(const void* object) const override { return object == target_; }

 private:
  Target* target_;
  Function function_;
};

template <typename... Args>
class ListenerList {
 public:
  using ListenerType = Listener<Args...>;

  ListenerList() = default;
  ~ListenerList() { destroy(); }
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  template <typename Target>
  ListenerType* add(Target* target, void (Target::*function)(Args...)) {
    return add(SdkNew<MemberListener<Target, Args...>>(target, function));
  }
  // Takes ownership of a listener made with SdkNew (the program's own kinds).
  ListenerType* add(ListenerType* listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
    return listener;
  }

  void notify(Args... args) {
    std::lock_guard lock(mutex_);
    if (listeners_.empty()) return;
    SdkVector<ListenerType*> snapshot(listeners_);
    for (ListenerType* listener : snapshot) listener->Call(args...);
  }

  // Copies of every listener, in order, into `other` (which owns them then).
  void cloneInto(ListenerList& other) const {
    std::lock_guard lock(mutex_);
    for (ListenerType* listener : listeners_) other.add(listener->Clone());
  }

  // Deletes every listener whose target is `object`. Waits for a running
  // notification on another thread, so none of them is called afterwards.
  void removeTarget(const void* object) {
    std::lock_guard lock(mutex_);
    ListenerType** kept = listeners_.begin();
    for (ListenerType* listener : listeners_) {
      if (listener->HasTarget(object)) {
        SdkDelete(listener);
      } else {
        *kept++ = listener;
      }
    }
    while (listeners_.end() != kept) listeners_.erase(kept);
  }

  // Deletes every listener; the list can be used again afterwards.
  void destroy() {
    std::lock_guard lock(mutex_);
    for (ListenerType* listener : listeners_) SdkDelete(listener);
    listeners_.release();
  }

  std::uint32_t size() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
  }

 private:
  mutable std::recursive_mutex mutex_;
  SdkVector<ListenerType*> listeners_;
};

}  // namespace vorda
