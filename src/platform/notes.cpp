#include "platform/notes.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/checked_mutex.h"

namespace ravo::platform {

namespace {

// Notes kept before the program's log is open; a run that finds more
// problems than this has bigger troubles than its log.
constexpr std::size_t kMaxWaitingNotes = 16;

struct Notes {
  CheckedMutex mutex{"platform notes"};  // guards everything below
  NoteSink sink;
  std::set<std::string> seen;
  std::vector<std::string> waiting;  // notes made while there was no sink
};

Notes& TheNotes() {
  static Notes* notes = new Notes;  // never destroyed: any thread may note until the very end
  return *notes;
}

// This thread's DeferNotes scopes, and the notes that wait for the outermost
// to end. Held through a plain pointer: a note made while a thread ends (in
// the destructor of another thread-local) must not meet a list destroyed
// already.
thread_local int t_deferring = 0;
thread_local std::vector<std::string>* t_deferred = nullptr;

void Deliver(const std::string& note) {
  NoteSink sink;
  {
    std::lock_guard lock(TheNotes().mutex);
    if (!TheNotes().sink) {
      if (TheNotes().waiting.size() < kMaxWaitingNotes) TheNotes().waiting.push_back(note);
      return;
    }
    sink = TheNotes().sink;
  }
  CheckNoLockHeld("a note is handed to the sink");
  sink(note);
}

}  // namespace

void SetNoteSink(NoteSink sink) {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(TheNotes().mutex);
    TheNotes().sink = sink;
    if (sink) waiting.swap(TheNotes().waiting);
  }
  if (!waiting.empty()) CheckNoLockHeld("waiting notes are handed to the sink");
  for (const auto& note : waiting) sink(note);
}

bool NotePlatformProblem(const std::string& note) {
  {
    std::lock_guard lock(TheNotes().mutex);
    if (!TheNotes().seen.insert(note).second) return false;
  }
  if (t_deferring > 0) {
    if (t_deferred == nullptr) t_deferred = new std::vector<std::string>;
    t_deferred->push_back(note);
  } else {
    Deliver(note);
  }
  return true;
}

DeferNotes::DeferNotes() { ++t_deferring; }

DeferNotes::~DeferNotes() {
  if (--t_deferring > 0) return;
  // A note delivered here may make more (the sink writes a file): they are
  // delivered in turn, as this thread defers no longer.
  std::unique_ptr<std::vector<std::string>> deferred(std::exchange(t_deferred, nullptr));
  if (!deferred) return;
  try {
    for (const auto& note : *deferred) Deliver(note);
  } catch (...) {
    // Only a lack of memory gets here: the notes are lost, the caller is not.
  }
}

}  // namespace ravo::platform
