// Collects the platform layer's notes (platform/notes.h) while it lives; the
// notes that waited for a sink before it are collected too.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/notes.h"

namespace ravo::test {

class NotesCollector {
 public:
  NotesCollector() {
    platform::SetNoteSink([this](const std::string& note) {
      std::lock_guard lock(mutex_);
      notes_.push_back(note);
    });
  }
  ~NotesCollector() { platform::SetNoteSink(nullptr); }
  NotesCollector(const NotesCollector&) = delete;
  NotesCollector& operator=(const NotesCollector&) = delete;

  // How many notes hold `fragment`.
  std::size_t Count(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& note : notes_) n += note.find(fragment) != std::string::npos;
    return n;
  }
  bool Has(const std::string& fragment) const { return Count(fragment) > 0; }

 private:
  mutable std::mutex mutex_;  // notes come from any thread that notes (a listener's worker)
  std::vector<std::string> notes_;
};

}  // namespace ravo::test
