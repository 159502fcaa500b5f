#include "platform/secret_text.h"

#include <algorithm>

namespace ravo::platform {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// White space as the "C" locale classifies it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Characters of a name in "name=value", "name: value", "--name value" and
// "\"name\": \"value\"".
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Names are compared on their letters and digits in lower case, so that
// "-AUTH_PASSWORD", "access_token", "X-Api-Key" and "refreshToken" all match.
std::string FoldName(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) folded += c;
    if (c >= 'A' && c <= 'Z') folded += LowerAscii(c);
  }
  return folded;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

enum class NameKind { kPlain, kValue, kLineRest, kBearer };

// A name whose value is secret. Only the end of the name counts, so that
// "accessTokenExpiresIn" or "AUTH_TYPE" stay readable.
NameKind ClassifyName(std::string_view name) {
  static constexpr std::string_view kValueSuffixes[] = {
      "password", "passwd", "passphrase", "secret", "secrets", "token", "tokens", "ticket", "key",
      "exchangecode", "authcode", "authorizationcode", "logincode", "credential", "credentials"};
  static constexpr std::string_view kLineSuffixes[] = {"authorization", "cookie"};
  const std::string folded = FoldName(name);
  if (folded == "bearer") return NameKind::kBearer;
  for (auto suffix : kLineSuffixes) {
    if (EndsWith(folded, suffix)) return NameKind::kLineRest;
  }
  for (auto suffix : kValueSuffixes) {
    if (EndsWith(folded, suffix)) return NameKind::kValue;
  }
  return NameKind::kPlain;
}

void MaskRange(std::string& text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end && i < text.size(); ++i) text[i] = '*';
}

std::size_t LineEnd(const std::string& text, std::size_t pos) {
  while (pos < text.size() && !IsLineEnd(text[pos])) ++pos;
  return pos;
}

// Masks the value that starts at `pos` and returns where it ends. A quoted
// value (also a quote escaped inside a JSON text) is masked up to its closing
// quote, which stays; a value without its closing quote is masked to the end
// of the line. An unquoted value of a command-line switch runs to the next
// blank, any other one also stops at the separators of query strings,
// parameter lists and JSON.
std::size_t MaskValue(std::string& text, std::size_t pos, bool switchValue) {
  const std::size_t n = text.size();
  if (pos + 1 < n && text[pos] == '\\' && text[pos + 1] == '"') {
    std::size_t close = text.find("\\\"", pos + 2);
    std::size_t end = close == std::string::npos ? LineEnd(text, pos + 2) : close;
    MaskRange(text, pos + 2, end);
    return close == std::string::npos ? end : close + 2;
  }
  if (pos < n && (text[pos] == '"' || text[pos] == '\'')) {
    const char quote = text[pos];
    std::size_t end = pos + 1;
    while (end < n && text[end] != quote && !IsLineEnd(text[end])) end += (text[end] == '\\' && end + 1 < n) ? 2 : 1;
    end = std::min(end, n);
    MaskRange(text, pos + 1, end);
    return end < n && text[end] == quote ? end + 1 : end;
  }
  std::size_t end = pos;
  while (end < n) {
    const char c = text[end];
    if (IsSpace(c) || c == '"') break;
    if (!switchValue && std::string_view(",;&'()[]{}<>\\").find(c) != std::string_view::npos) break;
    ++end;
  }
  MaskRange(text, pos, end);
  return end;
}

// Pass 3: values of secret names and bearer tokens.
void MaskSecretValues(std::string& text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (!IsNameChar(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < n && IsNameChar(text[pos])) ++pos;
    const NameKind kind = ClassifyName(std::string_view(text).substr(start, pos - start));
    if (kind == NameKind::kPlain) continue;

    std::size_t cursor = pos;
    if (kind == NameKind::kBearer) {
      while (cursor < n && IsBlank(text[cursor])) ++cursor;
      if (cursor == pos) continue;
      std::size_t end = cursor;
      while (end < n && !IsSpace(text[end]) && std::string_view("\"',;").find(text[end]) == std::string_view::npos) {
        ++end;
      }
      MaskRange(text, cursor, end);
      pos = end;
      continue;
    }
    // The closing quote of a quoted name ("token": ..., \"token\": ...).
    if (cursor + 1 < n && text[cursor] == '\\' && text[cursor + 1] == '"') {
      cursor += 2;
    } else if (cursor < n && (text[cursor] == '"' || text[cursor] == '\'')) {
      ++cursor;
    }
    const std::size_t afterName = cursor;
    while (cursor < n && IsBlank(text[cursor])) ++cursor;
    // "-AUTH_PASSWORD=x", "--password x": a switch standing as its own argument.
    const bool isSwitch = text[start] == '-' && (start == 0 || IsSpace(text[start - 1]) || text[start - 1] == '"');
    if (cursor < n && (text[cursor] == '=' || text[cursor] == ':')) {
      ++cursor;
      while (cursor < n && IsBlank(text[cursor])) ++cursor;
    } else if (!(isSwitch && cursor > afterName && cursor < n && text[cursor] != '-' && !IsLineEnd(text[cursor]))) {
      continue;
    }
    if (kind == NameKind::kLineRest) {
      // "Authorization: Bearer x" keeps its scheme word; everything after it
      // up to the line end is the credential.
      std::size_t word = cursor;
      while (word < n && ((text[word] >= 'A' && text[word] <= 'Z') || (text[word] >= 'a' && text[word] <= 'z'))) ++word;
      if (word > cursor && word < n && text[word] == ' ') cursor = word + 1;
      pos = LineEnd(text, cursor);
      MaskRange(text, cursor, pos);
      continue;
    }
    pos = MaskValue(text, cursor, isSwitch);
  }
}

// Pass 4: the user information of URLs ("https://user:password@host",
// "https://key@host/1"), up to the last '@' of the authority.
void MaskUrlUserInfo(std::string& text) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    const std::size_t begin = pos + 3;
    std::size_t at = std::string::npos;
    std::size_t end = begin;
    while (end < n && !IsSpace(text[end]) && std::string_view("/?#\"'<>").find(text[end]) == std::string_view::npos) {
      if (text[end] == '@') at = end;
      ++end;
    }
    if (at != std::string::npos) MaskRange(text, begin, at);
    pos = std::max(end, begin);
  }
}

}  // namespace

bool IsSecretName(std::string_view name) { return ClassifyName(name) != NameKind::kPlain; }

void MaskSecretsInPlace(std::string& text) {
  MaskSecretValues(text);
  MaskUrlUserInfo(text);
}

std::string MaskSecrets(std::string_view text) {
  std::string result(text);
  MaskSecretsInPlace(result);
  return result;
}

}  // namespace ravo::platform
