// A task record of the start task stand-in as any process of the user could
// leave it in the machine's "tasks" folder: looked up by name, listed, and a
// task that loads is read through every property the program sets.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/task_scheduler.h"
#include "platform/unicode.h"
#include "support/fuzz_support.h"

namespace fs = std::filesystem;
namespace p = ravo::platform;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravo::fuzz::UseScratchMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  p::TaskService service;
  if (service.Connect() != p::S_OK) std::abort();
  ravo::fuzz::WriteWholeFile(ravo::fuzz::ScratchFolder() / "machine" / "tasks" / "fuzzed task.json",
                             ravo::fuzz::AsText(data, size));
  std::optional<p::RegisteredTask> task = service.GetTask(u"Fuzzed Task");
  const std::vector<p::WString> names = service.TaskNames();
  // A record that loads is a task, and is listed under its own name.
  if (task.has_value() != !names.empty()) std::abort();
  if (!task) return 0;
  std::string text = p::ToUtf8(task->Name) + p::ToUtf8(task->UserId) + p::ToUtf8(task->Sddl);
  const p::TaskDefinition& d = task->Definition;
  text += p::ToUtf8(d.RegistrationInfo.Author) + p::ToUtf8(d.Settings.IdleWaitTimeout);
  for (const auto& t : d.Triggers) text += p::ToUtf8(t.Id + t.StartBoundary + t.EndBoundary);
  for (const auto& a : d.Actions) {
    text += p::ToUtf8(a.Path + a.WorkingDirectory + a.Arguments);
    (void)p::SplitParameters(a.Arguments);
  }
  (void)text;
  return 0;
}
