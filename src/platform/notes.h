// Problems the platform layer finds in what it is handed: damaged files in
// place of the ones it reads, a machine folder it must refuse. The layer keeps
// no log of its own, so it notes them and the program hands it a sink once
// its log is open: notes made before that (a few) are delivered then, later
// ones at once. Each distinct note is delivered once per process.
// Thread-safe; the sink runs on the noting thread, outside any lock here.
#pragma once

#include <functional>
#include <string>

namespace ravo::platform {

using NoteSink = std::function<void(const std::string& note)>;

// Sets (or with an empty function clears) the sink and delivers the notes
// that waited for one.
void SetNoteSink(NoteSink sink);

// Notes one problem. True when the note is new to this process.
bool NotePlatformProblem(const std::string& note);

// While one of these lives on a thread, the notes it makes wait; they reach
// the sink when the outermost one ends. Code that holds a lock while it may
// note something, however deep down (a read of the machine facts, a write
// whose file turns out odd), declares one before its lock guard, so the sink
// (the program's log, which takes locks of its own and writes files) never
// runs under that lock. Not copyable; one thread's scope.
class DeferNotes {
 public:
  DeferNotes();
  ~DeferNotes();
  DeferNotes(const DeferNotes&) = delete;
  DeferNotes& operator=(const DeferNotes&) = delete;
};

}  // namespace ravo::platform
