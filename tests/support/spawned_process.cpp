/*
 * Starts children with posix_spawn and talks to them through two pipes. SpawnedProcess owns the
 * pid and our ends of the pipes, and buffers unread stdout for ReadLine. Through reaped_ it waits
 * on the child at most once, so Kill, Wait, HasEnded and the destructor can come in any order.
 * RunProgramFor pairs one child with a watchdog thread that kills it when the limit passes. The
 * /proc helpers count the pidfds one process holds on another.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <stdexcept>

#include "support/test_time.h"

// Passed unchanged to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace ravo::test {

SpawnedProcess::SpawnedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::filesystem::path& workingDir, const std::filesystem::path& errorFile) {
  int inPipe[2];
  int outPipe[2];
  // O_CLOEXEC keeps these ends out of any other program started meanwhile. dup2 in the file
  // actions clears the flag on the child's descriptors 0 and 1, so those two survive.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (!errorFile.empty()) {
    // With O_APPEND every write goes to the current end, so earlier content of the error file is
    // kept.
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  std::vector<std::string> argv = args;
  // With no args, argv holds only the program path.
  if (argv.empty()) argv.push_back(program.string());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // Both of the child's ends are already closed here. Our read then sees end of file once every
  // holder of the child's stdout has closed it, and the child sees end of input after CloseInput.
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    ::close(in_);
    ::close(out_);
    in_ = out_ = -1;
    // Marked as reaped, so that a destructor running after the throw neither kills nor waits on a
    // pid that never started.
    reaped_ = true;
    throw std::runtime_error("cannot start " + program.string());
  }
}

SpawnedProcess::~SpawnedProcess() {
  // Killing before waiting keeps the destructor from blocking on a child that never ends by
  // itself.
  if (!reaped_) {
    Kill();
    Wait();
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Bytes past the first line break stay in buffer_ for the next call. At end of output or on a read
// error, the rest is returned, which may be an unterminated last line or empty.
std::string SpawnedProcess::ReadLine() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    // A descriptor of -1 counts as end of output.
    ssize_t n = out_ >= 0 ? ::read(out_, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The result starts with whatever an earlier ReadLine left in buffer_. The call returns only at
// end of output or on a read error.
std::string SpawnedProcess::ReadAll() {
  char chunk[4096];
  for (;;) {
    ssize_t n = out_ >= 0 ? ::read(out_, chunk, sizeof chunk) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

// Loops over partial writes. It returns false once CloseInput has run, or when write returns an
// error or 0.
bool SpawnedProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == bytes.size();
}

void SpawnedProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Once the child is reaped its pid may belong to another process, so no signal is sent.
void SpawnedProcess::Kill() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int SpawnedProcess::Wait() {
  if (!reaped_) {
    // Retried on EINTR, so an interrupted wait does not leave status_ unset.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A SIGKILL gives 128 + 9 = 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

bool SpawnedProcess::HasEnded() {
  if (reaped_) return true;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  reaped_ = true;
  return true;
}

// A pidfd's fdinfo file carries a "Pid:\t<n>" line. Each descriptor is counted at most once thanks
// to the break. An unreadable fdinfo folder gives 0.
int CountProcessHandles(pid_t holder, pid_t target) {
  const std::string want = "Pid:\t" + std::to_string(target);
  const std::filesystem::path fdinfo = "/proc/" + std::to_string(holder) + "/fdinfo";
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fdinfo, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path());
    std::string line;
    while (std::getline(in, line)) {
      if (line == want) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool WaitForProcessHandle(pid_t holder, pid_t target, int already, int timeoutSeconds) {
  // Comparing against `already` lets a caller pass the count taken before an action, so a handle
  // that was open earlier does not end the wait.
  return WaitUntil([&] { return CountProcessHandles(holder, target) > already; }, std::chrono::seconds(timeoutSeconds));
}

RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& workingDir, int timeoutSeconds) {
  // LimitSeconds stretches the seconds before they become the limit.
  return RunProgramFor(program, args, std::chrono::seconds(LimitSeconds(timeoutSeconds)), workingDir);
}

RunResult RunProgramFor(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::chrono::microseconds limit, const std::filesystem::path& workingDir) {
  SpawnedProcess child(program, args, workingDir);
  // Input is closed at once, so a child that reads stdin sees end of input instead of waiting
  // forever.
  child.CloseInput();
  // A hung child is killed, so a broken program fails its test instead of
  // stalling the suite.
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  // The predicate covers both a notify that comes before the wait starts and spurious wakeups.
  // Only a true timeout kills the child.
  std::thread watchdog([&] {
    std::unique_lock lock(doneMutex);
    if (!doneChanged.wait_for(lock, limit, [&] { return done; })) child.Kill();
  });
  RunResult result;
  // The kill from the watchdog is what lets ReadAll and Wait return for a child that hangs.
  result.output = child.ReadAll();
  result.exitCode = child.Wait();
  {
    std::lock_guard lock(doneMutex);
    // done is set under the mutex and only after Wait, so the watchdog cannot miss it or kill
    // after the reap.
    done = true;
  }
  doneChanged.notify_all();
  watchdog.join();
  return result;
}

}  // namespace ravo::test
