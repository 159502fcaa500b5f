// Test fixtures: a private temporary folder per test, and a stand-in machine
// (RAVO_PLATFORM_ROOT, HOME and the XDG folders) inside it, so that parallel
// tests never see each other's named objects, windows or settings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ravo::test {

// A fresh folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores the old values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Base fixture: a temporary folder with home/, machine/ (the platform root)
// and the XDG folders below home, all set in the environment, and the
// online-services layer's login wait and pause at exit set to 0.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest();
  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path machine() const { return temp_.path() / "machine"; }
  const std::filesystem::path& temp() const { return temp_.path(); }
  // Writes platform.json of the stand-in machine.
  void WriteMachineFacts(const std::string& json);

  TempDir temp_;
  ScopedEnv env_;
};

// Full path of a program built into bin/ (tools, Tidewell.exe).
std::filesystem::path BinPath(const std::string& name);

// Writes `bytes` to `path`, creating parent folders; throws when it cannot.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// The lines of `file` (the output of programs that no test reads directly,
// such as the stand-in machine's task_output.log) in which a sanitizer
// reported an error; empty when the file is missing.
std::vector<std::string> SanitizerReportLines(const std::filesystem::path& file);

// n bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::string RandomBytes(std::size_t n, unsigned seed = 1);

}  // namespace ravo::test
