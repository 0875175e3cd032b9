// The manual page the build writes follows the program: its OPTIONS section
// has an entry for every option of the table that parses the command line,
// with the names and the value the help text gives, and for nothing else; its
// EXIT STATUS section names every status the program ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "util/fail.h"

#ifndef REELWICK_MANPAGE
#error "REELWICK_MANPAGE names the page that the build writes (tests/CMakeLists.txt)"
#endif

namespace reelwick::testing {
namespace {

std::vector<std::string> page_lines() {
  std::ifstream in(REELWICK_MANPAGE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of section `name`, from its .SH line to the next one.
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name) {
  const auto begin = std::find(page.begin(), page.end(), ".SH " + name);
  if (begin == page.end()) return {};
  const auto end = std::find_if(begin + 1, page.end(),
                                [](const std::string& l) { return l.rfind(".SH ", 0) == 0; });
  return {begin + 1, end};
}

// The arguments of a macro line, a quoted one whole and without its quotes.
std::vector<std::string> macro_arguments(const std::string& line) {
  std::vector<std::string> args;
  size_t i = line.find(' ');
  while (i != std::string::npos && i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string arg;
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      arg = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      i = close == std::string::npos ? line.size() : close + 1;
    } else {
      const size_t space = line.find(' ', i);
      arg = line.substr(i, space == std::string::npos ? std::string::npos : space - i);
      i = space;
    }
    args.push_back(arg);
  }
  return args;
}

// Text with the roff escapes the page uses undone: fonts vanish, \- is a
// hyphen, \e a backslash, and named characters become what they print.
std::string undo_escapes(const std::string& s) {
  static const std::map<std::string, std::string> kNamed = {{"aq", "'"}, {"dq", "\""}, {"mu", "x"},
                                                            {"ha", "^"}, {"em", "-"},  {"en", "-"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'f') {
      if (i + 1 < s.size() && s[i + 1] == '(') {
        i += 3;
      } else if (i + 1 < s.size() && s[i + 1] == '[') {
        i = s.find(']', i);
      } else {
        ++i;
      }
    } else if (c == '(' && i + 2 < s.size()) {
      const auto named = kNamed.find(s.substr(i + 1, 2));
      out += named == kNamed.end() ? "?" : named->second;
      i += 2;
    } else if (c == '-') {
      out += '-';
    } else if (c == 'e') {
      out += '\\';
    } else if (c == ' ') {
      out += ' ';
    }  // \& \| \^ \% print nothing
  }
  return out;
}

// What a line of the page prints: the words of a font macro (.B, .I, and the
// alternating ones such as .BR, which join their arguments), or the text.
std::string printed(const std::string& line) {
  if (line.empty() || line[0] != '.') return undo_escapes(line);
  const std::string macro =
      line.substr(1, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 1);
  const std::vector<std::string> args = macro_arguments(line);
  std::string text;
  if (macro == "B" || macro == "I") {
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  } else if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
             std::string("BIR").find(macro[1]) != std::string::npos) {
    for (const std::string& a : args) text += a;
  } else {
    return "";
  }
  return undo_escapes(text);
}

// The tags of the tagged paragraphs (.TP) of a section, as printed.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".TP") out.push_back(printed(lines[i + 1]));
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string joined(const std::vector<std::string>& v) {
  std::ostringstream out;
  for (const std::string& s : v) out << "\n  " << s;
  return out.str();
}

TEST(ManualPageTest, ItsOptionsAreTheOptionTable) {
  const std::vector<std::string> options = section(page_lines(), "OPTIONS");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << REELWICK_MANPAGE;
  const std::vector<std::string> page_tags = tags(options);
  // Each option's entry reads as its line of the help text begins: every
  // name, then the value, whose name the page may write in lower case.
  std::vector<std::string> expected;
  for (const option_help& o : option_table()) {
    expected.push_back(lower(o.names + (o.value != nullptr ? std::string(" ") + o.value : "")));
    const auto entry = std::find_if(page_tags.begin(), page_tags.end(), [&](const std::string& t) {
      return lower(t) == expected.back();
    });
    EXPECT_NE(entry, page_tags.end())
        << "no entry for " << expected.back() << "; the entries are:" << joined(page_tags);
  }
  // And nothing more: an entry for an option the program lacks would be
  // refused as unknown.
  for (const std::string& t : page_tags) {
    if (t.empty() || t[0] != '-') continue;
    EXPECT_NE(std::find(expected.begin(), expected.end(), lower(t)), expected.end())
        << "the page has an entry for " << t << ", which is no option of the table";
  }
}

// Every status of util/fail.h. A status added there and not here fails the
// build of listed() below (-Wswitch is an error with REELWICK_WERROR).
constexpr exit_status kStatuses[] = {
    kExitSuccess,         kExitUsage,          kExitOutputOpen,   kExitOutputWrite,
    kExitOutputTooLarge,  kExitNoMemory,       kExitPictureOpen,  kExitPictureRead,
    kExitPictureFormat,   kExitPictureClose,   kExitPictureLimit, kExitFrameSize,
    kExitFrameNotCodable, kExitPictureDamaged,
};

bool listed(exit_status s) {
  switch (s) {
    case kExitSuccess:
    case kExitUsage:
    case kExitOutputOpen:
    case kExitOutputWrite:
    case kExitOutputTooLarge:
    case kExitNoMemory:
    case kExitPictureOpen:
    case kExitPictureRead:
    case kExitPictureFormat:
    case kExitPictureClose:
    case kExitPictureLimit:
    case kExitFrameSize:
    case kExitFrameNotCodable:
    case kExitPictureDamaged:
      return std::find(std::begin(kStatuses), std::end(kStatuses), s) != std::end(kStatuses);
  }
  return false;
}

TEST(ManualPageTest, ItsExitStatusesAreTheProgramsOwn) {
  const std::vector<std::string> statuses = section(page_lines(), "EXIT STATUS");
  ASSERT_FALSE(statuses.empty()) << "no EXIT STATUS section in " << REELWICK_MANPAGE;
  const std::vector<std::string> page_tags = tags(statuses);
  std::vector<std::string> expected;
  for (const exit_status s : kStatuses) {
    EXPECT_TRUE(listed(s));
    expected.push_back(std::to_string(static_cast<int>(s)));
  }
  // A run stopped by a signal ends with 128 plus its number.
  expected.push_back("128+n");
  for (const std::string& e : expected) {
    EXPECT_NE(std::find(page_tags.begin(), page_tags.end(), e), page_tags.end())
        << "no entry for status " << e << "; the entries are:" << joined(page_tags);
  }
  for (const std::string& t : page_tags) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), t), expected.end())
        << "the page has an entry for status " << t << ", which the program never ends with";
  }
}

}  // namespace
}  // namespace reelwick::testing
