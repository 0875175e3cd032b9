// The manual pages the build writes follow the program and the library. The
// program's OPTIONS section has an entry for every option of the table that
// parses the command line, with the names and the value the help text gives,
// and for nothing else; its EXIT STATUS section names every status the
// program ends with. The library's page shows every function of the two
// headers, has an entry for every field of the options and lists every
// status but those of picture files, which the library never reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"
#include "util/fail.h"

#ifndef REELWICK_MANPAGE
#error "REELWICK_MANPAGE names the page that the build writes (tests/CMakeLists.txt)"
#endif
#if !defined(REELWICK_MANPAGE3) || !defined(REELWICK_SOURCE_DIR)
#error "REELWICK_MANPAGE3 names the library's page, REELWICK_SOURCE_DIR its headers' tree"
#endif

namespace reelwick::testing {
namespace {

std::vector<std::string> page_lines(const char* path = REELWICK_MANPAGE) {
  std::ifstream in(path);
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

// The library's page and the headers it documents.
std::vector<std::string> library_page() {
  return page_lines(REELWICK_MANPAGE3);
}

std::string header(const std::string& name) {
  std::ifstream in(std::string(REELWICK_SOURCE_DIR) + "/include/reelwick/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of a header from `begin` to the next line that is `end`.
std::string part_of(const std::string& text, const std::string& begin, const std::string& end) {
  const size_t from = text.find(begin);
  if (from == std::string::npos) return "";
  const size_t to = text.find("\n" + end + "\n", from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every match of the first group of `re` in `text`.
std::set<std::string> matches(const std::string& text, const std::string& re) {
  std::set<std::string> out;
  const std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The fields of a struct's body (its first line the struct's own): the name
// of a function pointer, else the last name before the '=' or the ';'.
std::set<std::string> fields_of(const std::string& body) {
  static const std::regex kPointer(R"(\(\*(\w+)\))");
  static const std::regex kPlain(R"((\w+)\s*(=[^;]*)?;)");
  std::set<std::string> out;
  std::istringstream in(body);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    line = line.substr(0, std::min(line.find("//"), line.find("/*")));
    std::smatch m;
    if (std::regex_search(line, m, kPointer) || std::regex_search(line, m, kPlain)) {
      out.insert(m[1].str());
    }
  }
  return out;
}

std::string printed_section(const std::vector<std::string>& page, const std::string& name) {
  std::string text;
  for (const std::string& line : section(page, name)) text += printed(line) + "\n";
  return text;
}

TEST(ManualPageTest, TheLibrarysSynopsisShowsEveryFunctionOfTheHeaders) {
  const std::vector<std::string> page = library_page();
  const std::string synopsis = printed_section(page, "SYNOPSIS");
  ASSERT_FALSE(synopsis.empty()) << "no SYNOPSIS section in " << REELWICK_MANPAGE3;
  const std::set<std::string> c_functions = matches(header("reelwick.h"), R"(\b(reelwick_\w+)\()");
  ASSERT_FALSE(c_functions.empty());
  EXPECT_EQ(matches(synopsis, R"(\b(reelwick_\w+)\()"), c_functions)
      << "the page's C functions are not those of reelwick.h";
  // The members of reelwick::movie but its constructors and assignments,
  // which the page shows as far as a program calls them.
  const std::string movie_class = part_of(header("movie.h"), "class movie {", "};");
  std::set<std::string> members = matches(movie_class, R"(\b(\w+)\()");
  members.erase("movie");
  members.erase("operator");
  ASSERT_FALSE(members.empty());
  for (const std::string& m : members) {
    EXPECT_NE(synopsis.find("reelwick::movie::" + m + "("), std::string::npos)
        << "no reelwick::movie::" << m << " in the SYNOPSIS";
  }
}

TEST(ManualPageTest, TheLibrarysOptionsAreTheFieldsOfTheOptions) {
  const std::vector<std::string> options = section(library_page(), "OPTIONS");
  ASSERT_FALSE(options.empty()) << "no OPTIONS section in " << REELWICK_MANPAGE3;
  const std::vector<std::string> page_tags = tags(options);
  std::set<std::string> fields;
  for (const std::string& body :
       {part_of(header("reelwick.h"), "typedef struct reelwick_options {", "} reelwick_options;"),
        part_of(header("movie.h"), "struct movie_options {", "};")}) {
    ASSERT_FALSE(body.empty());
    const std::set<std::string> of_body = fields_of(body);
    fields.insert(of_body.begin(), of_body.end());
  }
  EXPECT_EQ(std::set<std::string>(page_tags.begin(), page_tags.end()), fields)
      << "the page's entries:" << joined(page_tags);
}

TEST(ManualPageTest, TheLibrarysStatusesAreAllButThoseOfPictureFiles) {
  const std::vector<std::string> statuses = section(library_page(), "RETURN VALUE");
  ASSERT_FALSE(statuses.empty()) << "no RETURN VALUE section in " << REELWICK_MANPAGE3;
  // The library never opens, reads, decodes or closes a picture file; a
  // frame outside the limits is kExitPictureLimit as a picture is.
  std::set<std::string> expected;
  for (const exit_status s : kStatuses) {
    const bool of_files = s == kExitPictureOpen || s == kExitPictureRead ||
                          s == kExitPictureFormat || s == kExitPictureClose ||
                          s == kExitPictureDamaged;
    if (!of_files) expected.insert(std::to_string(static_cast<int>(s)));
  }
  const std::vector<std::string> page_tags = tags(statuses);
  EXPECT_EQ(std::set<std::string>(page_tags.begin(), page_tags.end()), expected)
      << "the page's entries:" << joined(page_tags);
}

}  // namespace
}  // namespace reelwick::testing
