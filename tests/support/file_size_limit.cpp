#include "support/file_size_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "support/test_time.h"

extern char** environ;

namespace ravo::test {

int RunWithFileSizeLimit(std::uint64_t limitBytes, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Without this the first write past the limit would kill the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunProgramWithFileSizeLimit(std::uint64_t limitBytes, const std::filesystem::path& program,
                                const std::vector<std::string>& args, const std::filesystem::path& workingDir,
                                std::chrono::seconds limit) {
  // Everything the child needs is made before the fork: it only calls what
  // is safe between fork and exec.
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{program.string()} : args;
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  const std::string file = program.string();
  const std::string folder = workingDir.string();
  const rlimit bound{limitBytes, limitBytes};
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(126);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input >= 0) ::dup2(input, 0);
    ::execve(file.c_str(), raw.data(), environ);
    ::_exit(127);
  }
  // A hung child is killed, so a broken program fails its test instead of
  // stalling the suite.
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(doneMutex);
    if (!doneChanged.wait_for(lock, Limit(limit), [&] { return done; })) ::kill(child, SIGKILL);
  });
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  {
    std::lock_guard lock(doneMutex);
    done = true;
  }
  doneChanged.notify_all();
  watchdog.join();
  if (waited != child) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ravo::test
