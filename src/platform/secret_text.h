// Masks secrets in texts that are written somewhere a person may read them
// (logs, reports, records of the stand-in machine): the value of every secret
// name written as "name=value", "name: value", "\"name\": \"value\"" (also
// escaped inside a JSON text) or, for a command-line switch, "--name value"
// and "-NAME=value"; the rest of the line after an "Authorization" or
// "Cookie" header name (an auth scheme word stays); the token after the word
// "Bearer"; the user information of a URL ("https://user:password@host").
// Only the secret turns into '*' characters (quotes stay), so the text keeps
// its length. The scan is linear in the text, so megabyte texts are safe.
//
// It lives in the platform layer because the stand-in machine keeps records
// of the arguments it runs programs with; the program's log scrubber builds
// on it.
#pragma once

#include <string>
#include <string_view>

namespace ravo::platform {

// Masks every secret of `text` in place, as described above. Never throws
// but for lack of memory. Thread-safe.
void MaskSecretsInPlace(std::string& text);

// A copy of `text` with its secrets masked.
std::string MaskSecrets(std::string_view text);

// Whether a name (an argument switch, header, JSON member or query key) holds
// a secret: it ends, ignoring case and anything but letters and digits, in
// "password", "secret", "token", "ticket", "key", "exchangecode", "authcode",
// "credential" or their kin, or is an "Authorization" or "Cookie" header.
bool IsSecretName(std::string_view name);

}  // namespace ravo::platform
