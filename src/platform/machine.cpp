#include "platform/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/json_text.h"
#include "platform/notes.h"

namespace ravo::platform {

namespace fs = std::filesystem;

namespace {

// A refusal is an error the user must see even without a log: it goes to
// standard error once, and to the program's log through the notes.
void Refuse(const std::string& why) {
  if (NotePlatformProblem(why)) std::fprintf(stderr, "%s\n", why.c_str());
}

// The machine's folders are created private; one that someone else can enter
// is refused, never quietly narrowed, since another user could already have
// placed objects in it.
bool AcceptMachineFolder(const fs::path& dir) {
  std::string why;
  if (EnsurePrivateFolder(dir, WiderFolder::kRefuse, &why)) return true;
  Refuse("Machine folder \"" + dir.string() + "\" refused: " + why);
  return false;
}

}  // namespace

fs::path MachineRoot() {
  fs::path root;
  if (auto env = GetEnvironmentVariable("RAVO_PLATFORM_ROOT"); env && !env->empty()) {
    // A relative root would follow whatever folder a process starts in, so
    // two processes of one machine would not meet.
    if (!fs::path(*env).is_absolute()) {
      Refuse("RAVO_PLATFORM_ROOT refused: \"" + *env + "\" is not an absolute path");
      return {};
    }
    root = *env;
  } else if (auto runtime = GetEnvironmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    root = fs::path(*runtime) / "ravo-platform";
  } else {
    root = fs::path("/tmp") / ("ravo-platform-" + std::to_string(::getuid()));
  }
  return AcceptMachineFolder(root) ? root : fs::path();
}

void AppendMachineRecord(std::string_view name, std::string_view line) {
  auto root = MachineRoot();
  if (root.empty()) return;
  const fs::path file = root / name;
  // One write: lines of processes that append at once never mix.
  OutputFile out;
  if (out.Open(file, OutputFile::Mode::kAppend, 0600) && out.Write(line) && out.Close()) return;
  const std::string odd = out.odd() ? OddEntryAt(file) : std::string();
  NotePlatformProblem("Cannot write the record \"" + file.string() + "\": " +
                      (odd.empty() ? std::strerror(out.error()) : "it is " + odd));
}

fs::path MachineFolder(std::string_view name) {
  auto root = MachineRoot();
  if (root.empty()) return {};
  auto dir = root / name;
  return AcceptMachineFolder(dir) ? dir : fs::path();
}

nlohmann::json MachineFacts() {
  auto root = MachineRoot();
  if (root.empty()) return nlohmann::json::object();
  // Read at every call: a folder, FIFO, device or dangling link in its place
  // means no facts (noted for the log), never a wait or an unbounded read.
  const fs::path file = root / "platform.json";
  ReadFileResult read = ReadRegularFile(file);
  NoteDamagedFile(file, read);
  if (read.status != ReadFileStatus::kOk) return nlohmann::json::object();
  // A text nested too deep would overflow the stack when the facts are copied.
  JsonTextStatus status = JsonTextStatus::kOk;
  nlohmann::json facts = ParseJsonText(read.bytes, &status);
  NoteDamagedJsonFile(file, status);
  if (facts.is_object()) return facts;
  if (status == JsonTextStatus::kOk) NoteDamagedFile(file, "not a JSON object");
  return nlohmann::json::object();
}

}  // namespace ravo::platform
