// Root certificates a verification store trusts, found when a chain check
// asks for them. Decoding a certificate's public key is slow in OpenSSL 3
// (about a quarter of a millisecond each): parsing a bundle of ~150 roots
// (the built-in roots of every TLS context, or a machine's root file) costs
// tens of milliseconds, more than a handshake or a signature check itself.
// So a bundle is split into DER once per process and indexed by subject
// name, and a store parses only the roots that a chain names as an issuer.
// What is trusted does not change.
#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace ravo::platform {

// Makes `store` trust every certificate of the PEM text `bundle`, each parsed
// the first time a chain check looks up its subject. The number of
// certificates in the bundle (0 adds nothing). The index of the last bundle
// seen is kept for the process; a different text builds a new one.
int AddRootsOnDemand(X509_STORE* store, std::string_view bundle);

// Makes `store` trust the machine's roots, exactly those that OpenSSL's
// default paths name (the root file, the folder of hashed roots, the default
// store), with the root file indexed once and parsed on demand as above
// instead of whole. The number of certificates in the root file.
int AddMachineRootsOnDemand(X509_STORE* store);

// How many roots AddRootsOnDemand has parsed so far in this process, so that
// tests can tell that a lookup parses only what it needs.
long ParsedRootCount();

}  // namespace ravo::platform
