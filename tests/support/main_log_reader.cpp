/*
 * Parses the program's log files into level, source and message for assertions. ReadMainLog turns
 * CR LF into LF, then splits the text at entry starts recognised by the shape of the timestamp, so
 * a message spanning several lines stays one entry. ReadCategoryLog splits at CR LF only. Both
 * pass each entry's text to ParseEntry, which drops any text lacking the five tab-ended prefix
 * fields.
 */
#include "support/main_log_reader.h"

#include "support/test_machine.h"

namespace ravo::test {

namespace {

// Fills `e` from one entry's text "time\t[level]\t[pid]\tfile:line\t[tid]\tmessage".
bool ParseEntry(const std::string& entry, MainLogEntry& e) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The five tabs end the time, level, pid, file:line and tid fields. Everything after them, tabs
  // included, is the message.
  for (int i = 0; i < 5; ++i) {
    std::size_t tab = entry.find('\t', start);
    if (tab == std::string::npos) return false;
    fields.push_back(entry.substr(start, tab - start));
    start = tab + 1;
  }
  // Strips the brackets and then any trailing padding: "[INFO ]" gives "INFO".
  e.level = fields[1].substr(1, fields[1].size() - 2);
  while (!e.level.empty() && e.level.back() == ' ') e.level.pop_back();
  // Keeps the file name before the colon: "downloader.cpp:42" gives "downloader.cpp".
  e.source = fields[3].substr(0, fields[3].find(':'));
  e.message = entry.substr(start);
  return true;
}

}  // namespace

std::vector<MainLogEntry> ReadMainLog(const std::filesystem::path& file) {
  std::string text = ReadFile(file);
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  // Each entry starts with a line break followed by "YYYY-MM-DD hh:mm:ss.mmm\t[".
  std::vector<MainLogEntry> entries;
  std::size_t pos = 0;
  auto isEntryStart = [&](std::size_t at) {
    // The check wants the line break, the date's dashes at offsets 5 and 8 after it, and the tab
    // that follows the 23-character timestamp at offset 24. Text at the start of the file that no
    // line break precedes does not match.
    return at + 25 < lf.size() && lf[at] == '\n' && lf[at + 5] == '-' && lf[at + 8] == '-' && lf[at + 24] == '\t';
  };
  while (pos < lf.size()) {
    if (!isEntryStart(pos)) {
      ++pos;
      continue;
    }
    // The entry runs to the next entry start or to the end; pos + 1 leaves out its leading line
    // break.
    std::size_t next = pos + 1;
    while (next < lf.size() && !isEntryStart(next)) ++next;
    MainLogEntry e;
    if (ParseEntry(lf.substr(pos + 1, next - pos - 1), e)) entries.push_back(std::move(e));
    pos = next;
  }
  return entries;
}

std::vector<MainLogEntry> ReadCategoryLog(const std::filesystem::path& file) {
  const std::string text = ReadFile(file);
  std::vector<MainLogEntry> entries;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    MainLogEntry e;
    if (ParseEntry(text.substr(pos, end - pos), e)) entries.push_back(std::move(e));
    // Steps over the CR LF. After the last line, pos passes the size of the text and the loop
    // ends.
    pos = end + 2;
  }
  return entries;
}

std::vector<std::string> MainLogMessagesContaining(const std::filesystem::path& file, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& e : ReadMainLog(file)) {
    if (e.message.find(fragment) != std::string::npos) out.push_back(e.message);
  }
  return out;
}

std::string LastRunMessage(const std::vector<std::string>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (*it != "StartCheckUpdate was called") return *it;
  }
  return {};
}

}  // namespace ravo::test
