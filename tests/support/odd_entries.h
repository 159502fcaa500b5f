// Odd entries in the places the program writes: what a user's disk may hold
// where the program expects its own file (a FIFO that would block an open, a
// folder, links of every sort, another user's file).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ravo::test {

enum class OddEntry { kFifo, kFolder, kLink, kDanglingLink, kLinkLoop, kLinkToDevice, kOtherUsersFile };

// Every kind this process can make: another user's file needs root.
std::vector<OddEntry> OddEntryKinds();

// A short name for test traces ("fifo", "link loop", ...).
std::string OddEntryTrace(OddEntry kind);

// How the platform layer names the kind in its log lines ("a FIFO", "a
// folder", "a symbolic link", "another user's file").
std::string OddEntryDescription(OddEntry kind);

// Makes `kind` at `path`, whose folder must exist. A link to a file points to
// "<outside>/<file name>.linked" (created, holding LinkedFileText()), which
// must not change; a folder holds a file of its own.
void MakeOddEntry(const std::filesystem::path& path, OddEntry kind, const std::filesystem::path& outside);

// Every entry below `root` (links not followed) with what it is: a file's
// bytes, a link's target ("link to <target>"), "folder" or "other"; to show
// that nothing outside a folder changed.
std::map<std::string, std::string> EntriesBelow(const std::filesystem::path& root);

// What a linked file holds.
inline constexpr const char* LinkedFileText() { return "not the program's file"; }

}  // namespace ravo::test
