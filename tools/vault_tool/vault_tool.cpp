// Test helper: a second process for the key storage and the vault.
//
//   vault_tool [options] encrypt KEYNAME TEXT     prints the cipher text in hex
//   vault_tool [options] decrypt KEYNAME HEX      prints the plain text
//   vault_tool [options] write FOLDER KEY TEXT [N] stores TEXT repeated N times
//   vault_tool [options] write-many FOLDER PREFIX N  stores PREFIX0..PREFIX(N-1)
//   vault_tool [options] read FOLDER KEY          prints the entry's text
//
// Options: --wait (print "ready", then start once standard input ends, so
// several copies start together), --log=FILE (main log), --file-size-limit=N
// (writes beyond N bytes fail as on a full disk). Ciphers use the key storage
// of $XDG_CONFIG_HOME; the vault's key name is the deployment setting. Exit
// code 0 on success, 1 on failure, 2 on bad usage.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/deployment_settings.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/vault.h"
#include "foundation/vault_cipher.h"

namespace {

using namespace ravo;

std::string Hex(const CipherBytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

CipherBytes Unhex(const std::string& text) {
  CipherBytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

int Crypt(bool encrypt, const std::string& keyName, const std::string& input) {
  KspRsaCipher cipher;
  if (!cipher.Open(Utf8ToUtf16(keyName), false)) return 1;
  CipherBytes out;
  if (encrypt) {
    if (!cipher.EncryptBytes(CipherBytes(input.begin(), input.end()), out)) return 1;
    std::printf("%s\n", Hex(out).c_str());
  } else {
    if (!cipher.DecryptBytes(Unhex(input), out)) return 1;
    std::printf("%s\n", std::string(out.begin(), out.end()).c_str());
  }
  return 0;
}

Vault& VaultIn(const std::string& folder) {
  static Vault vault;
  vault.SetLocation(folder, Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName));
  return vault;
}

int Run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if ((command == "encrypt" || command == "decrypt") && args.size() == 3) return Crypt(command == "encrypt", args[1], args[2]);
  if (command == "write" && (args.size() == 4 || args.size() == 5)) {
    std::string text;
    for (int i = 0, n = args.size() == 5 ? std::stoi(args[4]) : 1; i < n; ++i) text += args[3];
    return VaultIn(args[1]).WriteEntry(kVaultContainerName, args[2], text) ? 0 : 1;
  }
  if (command == "write-many" && args.size() == 4) {
    int failures = 0;
    for (int i = 0, n = std::stoi(args[3]); i < n; ++i) {
      const std::string key = args[2] + std::to_string(i);
      if (!VaultIn(args[1]).WriteEntry(kVaultContainerName, key, "value of " + key)) ++failures;
    }
    return failures == 0 ? 0 : 1;
  }
  if (command == "read" && args.size() == 3) {
    std::string text;
    if (!VaultIn(args[1]).ReadEntry(kVaultContainerName, args[2], text)) return 1;
    std::printf("%s\n", text.c_str());
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--wait") {
      wait = true;
    } else if (arg.rfind("--log=", 0) == 0) {
      ravo::Logger::Instance().SetPath(arg.substr(6));
      ravo::Logger::Instance().Open(false);
    } else if (arg.rfind("--file-size-limit=", 0) == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = std::stoul(arg.substr(18));
      rlimit bounds{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &bounds);
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) return 2;
  if (wait) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  try {
    return Run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vault_tool: %s\n", e.what());
    return 1;
  }
}
