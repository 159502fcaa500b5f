/*
 * Runs shell commands and python3 scripts for tests and reads zip archives with other tools.
 * RunCommand is the base: ShellQuote makes its arguments, RunPython writes a script file and runs
 * it through RunCommand, and ZipInfoJson, PeerToolsRejecting and MakeZip64Archive build on those
 * two. Python3 picks the interpreter once for every later call.
 */
#include "support/zip_peers.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace ravo::test {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Appending "2>&1" sends stderr into the same pipe, so output holds both streams in the order
  // they were written.
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  // When popen fails, the default result comes back: exit_code -1 and empty output.
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  // A command that did not exit normally, such as one killed by a signal, reports -1, not a code.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Each quote closes the quoted run, adds an escaped quote, and opens a new run. For example,
      // it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

const std::string& Python3() {
  // The static local is set on the first call only, so the file check happens once per test
  // process.
  static const std::string command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return command;
}

CommandResult RunPython(const std::filesystem::path& dir, const std::string& script,
                        const std::vector<std::string>& args) {
  // The counter gives each call its own file (script_1.py, script_2.py, ...), so a script is never
  // overwritten while another in the same folder may still be needed.
  static int counter = 0;
  const auto path = dir / ("script_" + std::to_string(++counter) + ".py");
  {
    std::ofstream out(path, std::ios::binary);
    out << script;
  }
  std::string command = Python3() + " " + ShellQuote(path.string());
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  return RunCommand(command);
}

std::string ZipInfoJson(const std::filesystem::path& archive) {
  static const char* kScript = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    entries = []
    for i in zf.infolist():
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        y, mo, d, h, mi, s = i.date_time
        entries.append({
            'name': raw.hex(),
            'version_made_by': (i.create_system << 8) | i.create_version,
            'version_needed': (i.reserved << 8) | i.extract_version,
            'flags': i.flag_bits,
            'method': i.compress_type,
            'dos_time': (h << 11) | (mi << 5) | (s // 2),
            'dos_date': ((y - 1980) << 9) | (mo << 5) | d,
            'crc': i.CRC,
            'compressed_size': i.compress_size,
            'file_size': i.file_size,
            'header_offset': i.header_offset,
            'internal_attr': i.internal_attr,
            'external_attr': i.external_attr,
            'extra': i.extra.hex(),
            'comment': i.comment.hex(),
            'disk': i.volume,
        })
    print(json.dumps({'comment': zf.comment.hex(), 'entries': entries}))
)PY";
  const auto dir = archive.parent_path();
  const CommandResult result = RunPython(dir, kScript, {archive.string()});
  // EXPECT, not ASSERT, so the test goes on, and the caller gets "" to check.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.exit_code == 0 ? result.output : std::string();
}

std::set<std::string> PeerToolsRejecting(const std::filesystem::path& archive) {
  const std::string quoted = ShellQuote(archive.string());
  std::set<std::string> rejecting;
  if (RunCommand("unzip -tq " + quoted).exit_code != 0) rejecting.insert("unzip");
  if (RunCommand("7z t " + quoted).exit_code != 0) rejecting.insert("7z");
  const CommandResult python = RunCommand(Python3() + " -m zipfile -t " + quoted);
  // The output is searched as well, because the exit code alone is not used as proof that python3
  // accepted the archive.
  if (python.exit_code != 0 || python.output.find("corrupted") != std::string::npos) rejecting.insert("python");
  // Read from a pipe, bsdtar walks the local records and data descriptors
  // instead of the central directory.
  const CommandResult listed = RunCommand("bsdtar -tf " + quoted);
  const CommandResult piped = RunCommand("cat " + quoted + " | bsdtar -tf -");
  // Extraction to stdout is thrown away, since only its exit code matters. A pipe listing that
  // differs from the file listing also counts as a rejection.
  if (RunCommand("cat " + quoted + " | bsdtar -xOf - >/dev/null").exit_code != 0 || piped.exit_code != 0 ||
      piped.output != listed.output) {
    rejecting.insert("bsdtar pipe");
  }
  return rejecting;
}

void MakeZip64Archive(const std::filesystem::path& archive, const std::string& name, const std::string& data) {
  const CommandResult made = RunPython(archive.parent_path(), R"PY(
import sys, zipfile
zipfile.ZIP64_LIMIT = 50000
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as zf:
    zf.writestr(bytes.fromhex(sys.argv[2]).decode('latin-1'), bytes.fromhex(sys.argv[3]))
    zf.writestr('huge.bin', b'\0' * 100000)
)PY",
                                       {archive.string(), HexOf(name), HexOf(data)});
  // ASSERT in a void function returns at once, so the reading step is skipped when writing failed.
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // In a process of its own, with zipfile's usual limit.
  const CommandResult read = RunPython(archive.parent_path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    assert zf.testzip() is None
    assert zf.read('huge.bin') == bytes(100000)
)PY",
                                       {archive.string()});
  ASSERT_EQ(read.exit_code, 0) << "python3 reads its own ZIP64 entry: " << read.output;
}

std::string HexOf(const std::string& text) {
  static const char* kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    // The high nibble comes first. For example, 'A' (0x41) gives "41".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace ravo::test
