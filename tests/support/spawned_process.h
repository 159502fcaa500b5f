// A child process for tests that cross a process boundary: started from a
// program path with arguments (no shell), its standard input and output
// connected to pipes, its standard error inherited; killed and reaped when the
// object dies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ravo::test {

class SpawnedProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program path) in `workingDir`
  // (the current folder when empty); its standard error goes to the end of
  // `errorFile` when one is given. Throws std::runtime_error on failure.
  SpawnedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workingDir = {}, const std::filesystem::path& errorFile = {});
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The next line of standard output without its line break; empty at the end.
  std::string ReadLine();
  // Everything left on standard output.
  std::string ReadAll();
  // Writes `line` and a line break to the child's standard input; false when it cannot.
  bool WriteLine(const std::string& line);
  // Closes the child's standard input (the helpers' cue to finish).
  void CloseInput();
  // SIGKILL, as a crash would end it.
  void Kill();
  // Waits for the end: the exit code, or 128 + signal number.
  int Wait();
  // Whether it has ended, without waiting (Wait() then answers at once).
  bool HasEnded();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // our end of the child's stdin
  int out_ = -1;  // our end of the child's stdout
  std::string buffer_;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

// How many process handles (pidfds) process `holder` has open on `target`.
int CountProcessHandles(pid_t holder, pid_t target);
// Waits until `holder` has more than `already` handles open on `target`: from
// then on a wait there cannot miss the target's end nor lose its image path.
// False when that has not happened within `timeoutSeconds`, stretched by
// RAVO_TEST_TIME_SCALE (support/test_time.h).
bool WaitForProcessHandle(pid_t holder, pid_t target, int already = 0, int timeoutSeconds = 30);

// Runs `program` to its end and gives its exit code and standard output; a
// child still running after `timeoutSeconds`, stretched by
// RAVO_TEST_TIME_SCALE, is killed (exit 128 + 9).
struct RunResult {
  int exitCode = -1;
  std::string output;
};
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workingDir = {}, int timeoutSeconds = 60);
// The same with a limit of any length, taken as it is (not stretched): a crash
// test ends a child at a chosen moment. A limit that only bounds a run passes
// through test::Limit first.
RunResult RunProgramFor(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::chrono::microseconds limit, const std::filesystem::path& workingDir = {});

}  // namespace ravo::test
