// release_server: a release of the launcher on this machine, for people and
// tests that want to see a first install from nothing. At start it makes the
// release: the fake launcher stamped with the release's version and signed by
// a signer made now, packed with its script into "app-<version>.zip", and the
// update manifests naming that package with its real SHA-256. Then it serves
// them over HTTPS on 127.0.0.1 with a CA made now, until SIGTERM or SIGINT.
//
//   release_server --folder DIR [--version a.b.c.d] [--mandatory]
//                  [--sign-program PATH]
//
// --mandatory makes the version mandatory. --sign-program writes a copy of
// PATH signed by the same signer into DIR/program/, so the program itself
// (which checks its own versioned copy) can run trusted. Written into DIR:
//   release/         the stamped and signed launcher, its script, the package
//                    and the manifest, as served
//   trust.pem        the TLS CA and the code-signing CA (RAVO_EXTRA_CA_FILE)
//   pki/             the code-signing CA and the signer's key and certificate
//                    (launcher-builds-key.pem, launcher-builds-cert.pem), for
//                    signing other programs alike with sign_file
//   signers.txt      the signer's thumbprint (RAVO_SIGNER_THUMBPRINTS)
//   connect_to.txt   the download host mapped to this server (RAVO_CONNECT_TO)
//   requests.jsonl   one JSON line per request served
//   port.txt         the port, written last: its presence means "ready"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/sha256.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "support/code_signing_ca.h"
#include "support/https_server.h"
#include "ziparchive/compression_method.h"
#include "ziparchive/zip_archive.h"
#include "ziparchive/zip_archive_entry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ravo::test::ScriptedResponse;

constexpr char kDownloadHost[] = "download.ravo.example";
constexpr char kReleasePath[] = "/launcher/release/";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void WriteAll(const fs::path& path, const std::string& bytes) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::rename(temp, path);
}

// Runs a tool of this build (beside this program) to its end, without a shell.
void RunTool(const std::string& name, std::vector<std::string> args) {
  fs::path self;
  ravo::platform::GetModuleFileNameW(self);
  const std::string program = (self.parent_path() / name).string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(name + " failed");
}

// The package: the stamped, signed launcher and its script, deflated.
void WritePackage(const fs::path& zip, const fs::path& launcher, const fs::path& script) {
  auto archive = ziparchive::open_zip_file(zip.u16string());
  std::vector<std::unique_ptr<std::istringstream>> sources;
  for (const fs::path& file : {launcher, script}) {
    auto entry = archive->AddNewEntry(file.filename().string());
    if (!entry) throw std::runtime_error("cannot add " + file.string());
    sources.push_back(std::make_unique<std::istringstream>(ReadAll(file)));
    entry->AttachSource(sources.back().get(), ziparchive::MakeMethodForId(8), ziparchive::kEncodeNow);
  }
  ziparchive::save_zip_file(archive, zip.u16string());
}

void SignCopy(const fs::path& source, const fs::path& target, const ravo::test::TestSigner& signer) {
  std::string error;
  if (!ravo::platform::SignFileCopy(source, target, signer.keyFile, signer.certFile, {}, &error)) {
    throw std::runtime_error("cannot sign " + source.string() + ": " + error);
  }
}

struct Release {
  std::string manifest;
  std::string packageName;
  std::string package;
};

Release MakeRelease(const fs::path& folder, const std::string& version, bool mandatory,
                    const ravo::test::TestSigner& signer) {
  const fs::path release = folder / "release";
  fs::create_directories(release);
  fs::path self;
  ravo::platform::GetModuleFileNameW(self);
  const fs::path stamped = release / "launcher.stamped";
  RunTool("stamp_version", {(self.parent_path() / "fake_launcher").string(), stamped.string(), version});
  SignCopy(stamped, release / "launcher.exe", signer);
  fs::remove(stamped);
  WriteAll(release / "fake_launcher.json", Json{{"title", "RAVO Launcher " + version}}.dump());

  Release out;
  out.packageName = "app-" + version + ".zip";
  WritePackage(release / out.packageName, release / "launcher.exe", release / "fake_launcher.json");
  out.package = ReadAll(release / out.packageName);
  Json manifest = {{"version", version},
                   {"installer_uri", std::string("https://") + kDownloadHost + kReleasePath + out.packageName},
                   {"installer_sha256_hash", ravo::HashTextSha256(out.package)}};
  if (mandatory) manifest["mandatory_version"] = version;
  out.manifest = manifest.dump(2);
  WriteAll(release / "ravo_installer_shared.json", out.manifest);
  return out;
}

int Usage() {
  std::cerr << "usage: release_server --folder DIR [--version a.b.c.d] [--mandatory] [--sign-program PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  std::string version = "1.2.0.1300";
  bool mandatory = false;
  fs::path program;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (flag == "--version" && i + 1 < argc) {
      version = argv[++i];
    } else if (flag == "--mandatory") {
      mandatory = true;
    } else if (flag == "--sign-program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      return Usage();
    }
  }
  if (folder.empty()) return Usage();
  try {
    fs::create_directories(folder);
    // Block the stop signals before any thread starts, then wait for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ravo::test::CodeSigningCa signing(folder / "pki", "Release");
    const ravo::test::TestSigner signer = signing.MakeSigner("launcher-builds");
    const Release release = MakeRelease(folder, version, mandatory, signer);
    if (!program.empty()) {
      fs::create_directories(folder / "program");
      SignCopy(program, folder / "program" / program.filename(), signer);
    }

    std::mutex logMutex;
    std::ofstream log(folder / "requests.jsonl", std::ios::app);
    ravo::test::HttpsServerOptions options;
    options.onRequest = [&](const ravo::test::LoggedRequest& request) {
      std::lock_guard lock(logMutex);
      log << Json{{"line", request.line}, {"range", request.Header("Range").value_or("")}}.dump() << "\n"
          << std::flush;
    };
    ravo::test::TestCertificateAuthority ca("Release Server CA");
    ravo::test::HttpsServer server(ca, options);
    for (const char* name : {"ravo_installer_shared.json", "ravo_installer.json"}) {
      server.Script(std::string(kReleasePath) + name,
                    ScriptedResponse{200, {{"Content-Type", "application/json"}}, release.manifest});
    }
    ScriptedResponse package{200, {{"Content-Type", "application/zip"}}, release.package};
    package.serveRanges = true;
    server.Script(kReleasePath + release.packageName, package);

    WriteAll(folder / "trust.pem", ca.CertificatePem() + ReadAll(signing.caFile()));
    WriteAll(folder / "signers.txt", signer.thumbprint + "\n");
    WriteAll(folder / "connect_to.txt", server.ConnectTo(kDownloadHost) + "\n");
    WriteAll(folder / "port.txt", std::to_string(server.Port()) + "\n");
    std::cerr << "release_server: version " << version << " on 127.0.0.1:" << server.Port() << "\n";

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "release_server: " << e.what() << "\n";
    return 1;
  }
}
