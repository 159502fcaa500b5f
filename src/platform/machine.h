// The stand-in machine: one folder that holds what Windows keeps in the kernel
// and the session (named objects, windows, tasks, message-box records), and the
// machine facts that Windows would answer (platform.json in that folder).
//
// RAVO_PLATFORM_ROOT names the folder (an absolute path; a relative one is
// refused); tests give each test its own. Without it the folder is per user:
// $XDG_RUNTIME_DIR/ravo-platform, else /tmp/ravo-platform-<uid>. It is
// created 0700; an existing one is refused when another user owns it or may
// enter it. A refusal is printed to standard error and noted (notes.h).
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravo::platform {

// The machine folder, created when missing; empty when it is refused (see
// above) or cannot be created.
std::filesystem::path MachineRoot();

// A subfolder of the machine folder ("objects", "windows", "tasks", ...),
// created 0700 when missing and refused by the same rules; empty on failure.
std::filesystem::path MachineFolder(std::string_view name);

// Appends `line` (which ends with its line break) to the record file `name`
// in the machine folder, in one write, so that records of several processes
// never mix. Failures are ignored: records are for whoever inspects the run.
void AppendMachineRecord(std::string_view name, std::string_view line);

// The parsed platform.json (an object), read at each call so tests can change
// it; an empty object when it is absent, or (noted with NoteDamagedFile) not
// a regular file of at most kMaxDocumentBytes, refused by the JSON check
// (json_text.h) or not a JSON object.
nlohmann::json MachineFacts();

// One fact by JSON pointer ("/windows/build"), or `fallback` when absent or of
// another type.
template <typename T>
T MachineFact(std::string_view pointer, T fallback) {
  try {
    auto facts = MachineFacts();
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    if (!facts.contains(ptr)) return fallback;
    return facts.at(ptr).get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace ravo::platform
