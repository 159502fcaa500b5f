#include "platform/notes.h"

#include <mutex>
#include <set>
#include <vector>

namespace ravo::platform {

namespace {

// Notes kept before the program's log is open; a run that finds more
// problems than this has bigger troubles than its log.
constexpr std::size_t kMaxWaitingNotes = 16;

struct Notes {
  std::mutex mutex;  // guards everything below
  NoteSink sink;
  std::set<std::string> seen;
  std::vector<std::string> waiting;  // notes made while there was no sink
};

Notes& TheNotes() {
  static Notes* notes = new Notes;  // never destroyed: any thread may note until the very end
  return *notes;
}

}  // namespace

void SetNoteSink(NoteSink sink) {
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(TheNotes().mutex);
    TheNotes().sink = sink;
    if (sink) waiting.swap(TheNotes().waiting);
  }
  for (const auto& note : waiting) sink(note);
}

bool NotePlatformProblem(const std::string& note) {
  NoteSink sink;
  {
    std::lock_guard lock(TheNotes().mutex);
    if (!TheNotes().seen.insert(note).second) return false;
    if (!TheNotes().sink) {
      if (TheNotes().waiting.size() < kMaxWaitingNotes) TheNotes().waiting.push_back(note);
      return true;
    }
    sink = TheNotes().sink;
  }
  sink(note);
  return true;
}

}  // namespace ravo::platform
