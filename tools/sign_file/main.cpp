// sign_file: signs a copy of a file the way our programs are signed, or prints
// a certificate's thumbprint in the form the signer list holds.
//
//   sign_file --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] INPUT OUTPUT
//   sign_file --thumbprint CERT.pem
//
// Exit codes: 0 done, 1 failed, 2 wrong arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "foundation/signature_inspection.h"
#include "platform/signature.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sign_file --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] INPUT OUTPUT\n"
               "       sign_file --thumbprint CERT.pem\n");
  return 2;
}

int PrintThumbprint(const char* certFile) {
  FILE* f = std::fopen(certFile, "rb");
  if (!f) {
    std::fprintf(stderr, "sign_file: cannot read %s\n", certFile);
    return 1;
  }
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) {
    std::fprintf(stderr, "sign_file: %s holds no PEM certificate\n", certFile);
    return 1;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return 1;
  std::vector<unsigned char> bytes(der, der + n);
  OPENSSL_free(der);
  std::printf("%s\n", ravo::CertificateThumbprint(bytes).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key, cert, chain;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--thumbprint") {
      return hasValue && argc == 3 ? PrintThumbprint(argv[i + 1]) : Usage();
    } else if (arg == "--key" && hasValue) {
      key = argv[++i];
    } else if (arg == "--cert" && hasValue) {
      cert = argv[++i];
    } else if (arg == "--chain" && hasValue) {
      chain = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (key.empty() || cert.empty() || files.size() != 2) return Usage();
  std::string error;
  if (!ravo::platform::SignFileCopy(files[0], files[1], key, cert, chain, &error)) {
    std::fprintf(stderr, "sign_file: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
