/*
 * Makes and inspects entries that are not the plain files the program expects to write.
 * OddEntryKinds lists the kinds this process can create and adds another user's file only when the
 * effective user is root. MakeOddEntry creates one kind at a path. OddEntryTrace and
 * OddEntryDescription name a kind for test output and for matching log lines. EntriesBelow
 * snapshots a tree without following links, so tests can compare it before and after a run.
 */
#include "support/odd_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_machine.h"

namespace ravo::test {

namespace fs = std::filesystem;

std::vector<OddEntry> OddEntryKinds() {
  std::vector<OddEntry> kinds = {OddEntry::kFifo,     OddEntry::kFolder,    OddEntry::kLink,
                                 OddEntry::kDanglingLink, OddEntry::kLinkLoop, OddEntry::kLinkToDevice};
  if (::geteuid() == 0) kinds.push_back(OddEntry::kOtherUsersFile);
  return kinds;
}

std::string OddEntryTrace(OddEntry kind) {
  switch (kind) {
    case OddEntry::kFifo: return "fifo";
    case OddEntry::kFolder: return "folder";
    case OddEntry::kLink: return "link to a file";
    case OddEntry::kDanglingLink: return "dangling link";
    case OddEntry::kLinkLoop: return "link loop";
    case OddEntry::kLinkToDevice: return "link to /dev/zero";
    case OddEntry::kOtherUsersFile: return "another user's file";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "?";
}

std::string OddEntryDescription(OddEntry kind) {
  switch (kind) {
    case OddEntry::kFifo: return "a FIFO";
    case OddEntry::kFolder: return "a folder";
    case OddEntry::kOtherUsersFile: return "another user's file";
    // All four link kinds map to this one text.
    default: return "a symbolic link";
  }
}

void MakeOddEntry(const fs::path& path, OddEntry kind, const fs::path& outside) {
  std::error_code ec;
  switch (kind) {
    case OddEntry::kFifo:
      // Throws when the FIFO cannot be made, for example when something already exists at path.
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case OddEntry::kFolder:
      fs::create_directories(path);
      WriteFile(path / "inside", "a file of the folder");
      return;
    case OddEntry::kLink: {
      fs::create_directories(outside);
      // The target is named after the link: a link path ending in config.json points to
      // outside/config.json.linked, whose text a test can check afterwards.
      const fs::path target = outside / (path.filename().string() + ".linked");
      WriteFile(target, LinkedFileText());
      fs::create_symlink(target, path);
      return;
    }
    case OddEntry::kDanglingLink:
      // The target under outside is not created here, so the link dangles.
      fs::create_symlink(outside / (path.filename().string() + ".nowhere"), path);
      return;
    case OddEntry::kLinkLoop:
      // Two links that point at each other.
      fs::create_symlink(path.string() + ".loop", path);
      fs::create_symlink(path, path.string() + ".loop");
      return;
    case OddEntry::kLinkToDevice:
      fs::create_symlink("/dev/zero", path);
      return;
    case OddEntry::kOtherUsersFile:
      WriteFile(path, "another user's file");
      // chown to another owner needs root, which is why OddEntryKinds offers this kind only to
      // root.
      if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + path.string());
      ::chmod(path.c_str(), 0644);
      return;
  }
}

std::map<std::string, std::string> EntriesBelow(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // Any error ends the walk quietly, so a missing root gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Keys are relative to root with forward slashes, for example "sub/file".
    const std::string name = fs::relative(it->path(), root).generic_string();
    // symlink_status describes the link itself, so a link is recorded with its target text and is
    // not read through.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[name] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      tree[name] = ReadFile(it->path());
    } else {
      tree[name] = fs::is_directory(status) ? "folder" : "other";
    }
  }
  return tree;
}

}  // namespace ravo::test
