// Test helper: a second process for the key storage and the vault.
//
//   vault_tool [options] encrypt KEYNAME TEXT     prints the cipher text in hex
//   vault_tool [options] decrypt KEYNAME HEX      prints the plain text
//   vault_tool [options] write-many FOLDER PREFIX N [TAG]
//                                                 stores "value of PREFIXi" (with
//                                                 " TAG" when given) under PREFIXi
//                                                 for i < N, printing "wrote PREFIXi"
//                                                 after each write that succeeded
//
// Option --wait: print "ready", then start once standard input ends, so
// several copies start together. Ciphers use the key storage of
// $XDG_CONFIG_HOME; the vault's key name is the deployment setting. Exit code
// 0 on success, 1 on failure, 2 on bad usage.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/deployment_settings.h"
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

int Run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if ((command == "encrypt" || command == "decrypt") && args.size() == 3) return Crypt(command == "encrypt", args[1], args[2]);
  if (command == "write-many" && (args.size() == 4 || args.size() == 5)) {
    Vault vault;
    vault.SetLocation(args[1], Utf8ToUtf16(DeploymentSettings::Current().vaultKeyName));
    const std::string tag = args.size() == 5 ? " " + args[4] : "";
    int failures = 0;
    for (int i = 0, n = std::stoi(args[3]); i < n; ++i) {
      const std::string key = args[2] + std::to_string(i);
      if (vault.WriteEntry(kVaultContainerName, key, "value of " + key + tag)) {
        // Written out at once: a test that ends this process knows which writes were done.
        std::printf("wrote %s\n", key.c_str());
        std::fflush(stdout);
      } else {
        ++failures;
      }
    }
    return failures == 0 ? 0 : 1;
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
