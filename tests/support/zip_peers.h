// Helpers for testing the zip library against other zip tools (Info-ZIP zip
// and unzip, 7z, python3's zipfile, bsdtar): running a command or a python3
// script, and reading what python3's zipfile reports about an archive.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ravo::test {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs `command` through /bin/sh (test-made commands only) and captures its output.
CommandResult RunCommand(const std::string& command);

// Quotes one argument for /bin/sh.
std::string ShellQuote(const std::string& text);

// The python3 command: Debian's interpreter, which install-deps.sh installs,
// when present (a python3 earlier on PATH may be a version manager's shim
// that costs tens of milliseconds a start), else python3 from PATH.
const std::string& Python3();

// Writes `script` into `dir` and runs it with Python3() and `args`.
CommandResult RunPython(const std::filesystem::path& dir, const std::string& script,
                        const std::vector<std::string>& args = {});

// The archive as python3's zipfile reads it, as JSON: {"comment": hex,
// "entries": [{"name": hex of the stored bytes, "version_made_by",
// "version_needed", "flags", "method", "dos_time", "dos_date", "crc",
// "compressed_size", "file_size", "header_offset", "internal_attr",
// "external_attr", "extra": hex, "comment": hex, "disk"}...]}.
// Fails the calling test (and returns "") when python3 cannot read it.
std::string ZipInfoJson(const std::filesystem::path& archive);

// The peer tools that reject `archive`: "unzip" (unzip -t), "7z" (7z t),
// "python" (python3 -m zipfile -t) and "bsdtar pipe" (bsdtar extracting the
// archive from a pipe, or listing there other entries than from the file).
std::set<std::string> PeerToolsRejecting(const std::filesystem::path& archive);

// Writes with python3's zipfile a new archive at `archive` holding `name`
// (`data`, an ordinary entry) and then "huge.bin" (100,000 zero bytes), which
// zipfile writes as a ZIP64 entry (sizes 0xFFFFFFFF in its records, the real
// ones in its ZIP64 extra field) under a limit lowered for the purpose, and
// checks that python3 reads it back. Fails the calling test otherwise.
void MakeZip64Archive(const std::filesystem::path& archive, const std::string& name, const std::string& data);

// Lower-case hex of the bytes of `text`.
std::string HexOf(const std::string& text);

}  // namespace ravo::test
