// stamp_version <input> <output> <a.b.c.d>
// stamp_version <input> <output> [--fixed a.b.c.d] [--string TABLE NAME VALUE]...
//               [--translation LLLL:CCCC]... [--raw BLOCKFILE]
//
// Copies the program <input> to <output> (which may be the same file) with a
// VS_VERSIONINFO block in its version section, replacing any block it had.
// The short form writes "FileVersion" and "ProductVersion" in table 040904B0
// with the translation 0409:04B0. The stamped program still runs: the section
// is not loaded. Needs objcopy (binutils), started without a shell.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/version_resource.h"

extern char** environ;

namespace fs = std::filesystem;
using ravo::platform::VersionStringTable;

namespace {

int Usage() {
  std::cerr << "usage: stamp_version <input> <output> <a.b.c.d>\n"
               "       stamp_version <input> <output> [--fixed V] [--string TABLE NAME VALUE]...\n"
               "                     [--translation LLLL:CCCC]... [--raw BLOCKFILE]\n";
  return 2;
}

// Starts argv[0] through a PATH search, without a shell, and waits for it. It returns the child's
// exit code, or 1 if the child could not start or did not exit normally (for example, when a
// signal killed it).
int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0) {
    std::cerr << "stamp_version: cannot start " << argv[0] << "\n";
    return 1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  std::vector<VersionStringTable> tables;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
  std::string fixed;
  std::vector<std::uint8_t> block;
  bool raw = false;

  // An argument that does not begin with "--" selects the short form. For example, "1.2.0.1300"
  // becomes the fixed version and both strings of table 040904B0, with the translation 0409:04B0.
  if (std::string(argv[3]).rfind("--", 0) != 0) {
    fixed = argv[3];
    tables.push_back({"040904B0", {{"FileVersion", fixed}, {"ProductVersion", fixed}}});
    translations.emplace_back(0x0409, 0x04B0);
  } else {
    for (int i = 3; i < argc; ++i) {
      std::string opt = argv[i];
      if (opt == "--fixed" && i + 1 < argc) {
        fixed = argv[++i];
      } else if (opt == "--string" && i + 3 < argc) {
        std::string key = argv[i + 1];
        VersionStringTable* table = nullptr;
        // Repeated --string options with the same TABLE key land in one table. So "--string
        // 040904B0 A x --string 040904B0 B y" gives one table holding A and B.
        for (auto& t : tables) table = t.key == key ? &t : table;
        if (!table) table = &tables.emplace_back(VersionStringTable{key, {}});
        table->strings.emplace_back(argv[i + 2], argv[i + 3]);
        i += 3;
      } else if (opt == "--translation" && i + 1 < argc) {
        unsigned language = 0, codePage = 0;
        // Both parts are read as hex, so "0409:04B0" gives language 0x0409 and code page 0x04B0.
        if (std::sscanf(argv[++i], "%x:%x", &language, &codePage) != 2) return Usage();
        translations.emplace_back(static_cast<std::uint16_t>(language), static_cast<std::uint16_t>(codePage));
      } else if (opt == "--raw" && i + 1 < argc) {
        std::ifstream in(argv[++i], std::ios::binary);
        block.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A raw block is used as read, and the --fixed, --string and --translation options are
        // then not used to build it.
        raw = true;
      } else {
        return Usage();
      }
    }
  }
  if (!raw) block = ravo::platform::MakeVersionInfoBlock(tables, translations, fixed);

  std::error_code ec;
  struct stat st {};
  // The input's mode is kept here so it can be given to the output after objcopy has rewritten it.
  if (::stat(input.c_str(), &st) != 0) {
    std::cerr << "stamp_version: cannot read " << input << "\n";
    return 1;
  }
  // The block file sits beside the output and is removed after objcopy, whether objcopy succeeded
  // or failed.
  const fs::path blockFile = output.string() + ".version-block";
  {
    std::ofstream out(blockFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::cerr << "stamp_version: cannot write " << blockFile << "\n";
      return 1;
    }
  }
  const std::string section = ravo::platform::kVersionSectionName;
  // Removing the section first makes a second stamp replace the old block. The flags leave out
  // alloc, so the section is not loaded and the program runs as before.
  std::vector<std::string> command = {"objcopy", "--remove-section=" + section,
                                      "--add-section", section + "=" + blockFile.string(),
                                      "--set-section-flags", section + "=contents,readonly", input.string()};
  // With a single file argument, objcopy rewrites the input in place. That is how stamping works
  // when the output names the same file.
  if (fs::absolute(input).lexically_normal() != fs::absolute(output).lexically_normal()) command.push_back(output.string());
  int rc = Run(command);
  fs::remove(blockFile, ec);
  if (rc != 0) {
    std::cerr << "stamp_version: objcopy failed\n";
    return 1;
  }
  ::chmod(output.c_str(), st.st_mode & 07777);
  return 0;
}
