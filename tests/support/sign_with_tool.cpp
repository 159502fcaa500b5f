// SignWithTool lives apart from the CA itself, which programs in tools/ also
// build from: only this part needs the test machine's tool folder.
#include <cstdlib>
#include <string>

#include "support/code_signing_ca.h"
#include "support/test_machine.h"

namespace ravo::test {

namespace fs = std::filesystem;

bool SignWithTool(const fs::path& source, const fs::path& target, const TestSigner& signer) {
  std::string command = "'" + BinPath("sign_file").string() + "' --key '" + signer.keyFile.string() + "' --cert '" +
                        signer.certFile.string() + "' '" + source.string() + "' '" + target.string() + "'";
  return std::system(command.c_str()) == 0;
}

}  // namespace ravo::test
