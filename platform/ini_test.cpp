/*
 * Tests the INI reader's rules on files loaded from disk: text values, integers, booleans, section
 * names and text encodings. IniOf writes the text to a file and loads it with LoadIniFile, so
 * every case also goes through byte-order-mark handling and line splitting. ScannedText is a
 * separate line-by-line implementation of the lookup rules, and the index test requires ReadText
 * to agree with it on every name. The index test runs both on a rules file and on a padded copy
 * whose sections are all long, which sends key lookups through the key table.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/codepage.h"
#include "testing/movie_builder.h"

namespace {
IniFile IniOf(const std::string& text) {
  // Every call rewrites the same path, but LoadIniFile reads the whole file into memory, so
  // IniFile values returned earlier are unaffected.
  std::string path = TempDir() + "/s.ini";
  WriteFile(path, text);
  return LoadIniFile(path);
}

std::string Trimmed(const std::string& s) {
  // Strips only spaces and tabs, like the reader's Trim. For example "  a b \t" gives "a b", and
  // an all-blank line gives "".
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

// The profile rules read line by line on every lookup, the way the reader
// worked before it kept an index: the first section of the name, the first
// line of the key in it, up to the next section.
std::string ScannedText(const IniFile& file, const std::string& section, const std::string& key,
                        const std::string& fallback) {
  bool inSection = false;
  for (const IniLine& line : file.lines) {
    std::string t = Trimmed(line.text);
    if (!t.empty() && t[0] == '[') {
      // Reaching any header while inside the matching section means the key was not in the first
      // section of that name, so later sections of the same name are never searched.
      if (inSection) return fallback;
      size_t close = t.find(']');
      // The name is the text between '[' and the first ']', or to the end of the line when there
      // is no ']'. Text after ']' is ignored, so "  [ Spaced Name ]  trailing" gives "Spaced
      // Name".
      inSection = SameName(Trimmed(t.substr(1, close == std::string::npos ? close : close - 1)), section);
      continue;
    }
    size_t eq = t.find('=');
    // Comment lines, lines without '=' and key lines outside the matching section are skipped. A
    // line starting with '[' never reaches this point.
    if (!inSection || t.empty() || t[0] == ';' || eq == std::string::npos) continue;
    if (!SameName(Trimmed(t.substr(0, eq)), key)) continue;
    std::string value = Trimmed(t.substr(eq + 1));
    // Quotes are removed only when both ends hold the same quote character, so "\"x" keeps its
    // quote.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    // The 2047-byte cut matches kMaxIniValue.
    return value.substr(0, 2047);
  }
  return fallback;
}

// UTF-16 bytes of an ASCII or UTF-8 text, with the byte order mark.
std::string Utf16Bytes(const std::string& utf8, bool bigEndian) {
  std::u16string units;
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t code = c;
    size_t n = 1;
    // Reads the length of each UTF-8 sequence from its lead byte and expects well-formed input.
    // Continuation bytes are not checked.
    if (c >= 0xF0)
      code = c & 0x07, n = 4;
    else if (c >= 0xE0)
      code = c & 0x0F, n = 3;
    else if (c >= 0xC0)
      code = c & 0x1F, n = 2;
    for (size_t k = 1; k < n; ++k) code = code << 6 | (uint8_t(utf8[i + k]) & 0x3F);
    i += n;
    // Code points above U+FFFF become a surrogate pair. For example, U+10000 becomes D800 followed
    // by DC00.
    if (code >= 0x10000) {
      units += char16_t(0xD800 + ((code - 0x10000) >> 10));
      units += char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      units += char16_t(code);
    }
  }
  // The mark comes first: FF FE for little-endian, FE FF for big-endian. Each unit is then written
  // low byte first or high byte first to match.
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : units) {
    char high = char(u >> 8), low = char(u & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}
}  // namespace

TEST(Ini, TextRules) {
  IniFile ini = IniOf(
      "[Config]\r\n"
      "  Title =  \"  quoted  \"  \r\n"
      "single='x'\n"
      "half=\"x\n"
      "empty=\n"
      "eq=a=b\n"
      "; note=1\n"
      "[other]\n"
      "Title=wrong\n"
      "[CONFIG]\n"
      "late=ignored\n");
  struct Case {
    const char* section;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {"Config", "Title", "  quoted  "}, {"config", "TITLE", "  quoted  "}, {"Config", "single", "x"},
      {"Config", "half", "\"x"},         {"Config", "empty", ""},           {"Config", "eq", "a=b"},
      {"Config", "missing", "dflt"},     {"Nope", "Title", "dflt"},         {"other", "title", "wrong"},
      {"Config", "; note", "dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadText(ini, c.section, c.key, "dflt"), c.want) << c.key;
  // An empty file and a path that does not exist both give the fallback.
  EXPECT_EQ(ReadText(IniOf(""), "a", "b", "d"), "d");
  EXPECT_EQ(ReadText(LoadIniFile("/nonexistent/x.ini"), "a", "b", "d"), "d");
}

TEST(Ini, ValuesAreCutAt2047Bytes) {
  IniFile ini = IniOf("[s]\nk=" + std::string(3000, 'a') + "\n");
  EXPECT_EQ(ReadText(ini, "s", "k", "").size(), 2047u);
}

TEST(Ini, IntegerRules) {
  struct Case {
    const char* text;
    int32_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"0x10", 16},
      {"0X1f", 31},
      {"$FF", 255},
      {"0x", -99},
      {"$", -99},
      {"0x1G", -99},
      {"1.5", -99},
      {"True", -99},
      {"", -99},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -99},
      {"0x7FFFFFFF", 2147483647},
      {"0x80000000", -99},
      {"1 2", -99},
      {"007", 7},
  };
  for (const auto& c : cases) {
    IniFile ini = IniOf(std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(ReadInteger(ini, "s", "k", -99), c.want) << "'" << c.text << "'";
  }
}

TEST(Ini, BooleansAreIntegers) {
  struct Case {
    const char* text;
    bool fallback;
    bool want;
  };
  const Case cases[] = {
      {"1", false, true},     {"-1", false, true},  {"0x10", false, true}, {"0", true, false},
      {"True", false, false}, {"True", true, true}, {"", true, true},
  };
  for (const auto& c : cases) {
    IniFile ini = IniOf(std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(ReadBoolean(ini, "s", "k", c.fallback), c.want) << c.text;
  }
}

// Every rule the reader had when it scanned the lines for each lookup, with
// duplicate sections and keys, keys outside sections and odd headers.
const char kRulesFile[] =
    "orphan=before any section\r\n"
    "[Config]\r\n"
    "  Title =  \"  quoted  \"  \r\n"
    "title=second of the key\r\n"
    "single='x'\n"
    "half=\"x\n"
    "empty=\n"
    "=no name\n"
    "eq=a=b\n"
    "; note=1\n"
    "[other]\n"
    "Title=wrong\n"
    "[CONFIG]\n"
    "late=in the second section of the name\n"
    "  [ Spaced Name ]  trailing\n"
    "k=spaced\n"
    "[open\n"
    "k=no closing bracket\n"
    "[]\n"
    "k=empty name\n"
    "[other]\n"
    "extra=second [other]\n";

// The rules file with twenty more lines after every section's name, so that
// every section is a long one.
std::string Padded(const std::string& text) {
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    // Every line of kRulesFile ends with LF, so the find always succeeds and `end` lies just past
    // the line end.
    size_t end = text.find('\n', from) + 1;
    std::string line = text.substr(from, end - from);
    out += line;
    // The 20 added lines exceed kShortSection (16), so each section's slot is long. Every fifth
    // added line is a comment, so the key table also has non-key lines to skip.
    if (Trimmed(line)[0] == '[')
      for (int n = 0; n < 20; ++n)
        out += n % 5 ? "fill" + std::to_string(n) + "=" + std::to_string(n) + "\n" : "; fill\n";
    from = end;
  }
  return out;
}

TEST(Ini, IndexAnswersAsTheLineScan) {
  // In the plain text every section is short, so key lookups read the section's own lines. In the
  // padded text they go through the key table.
  for (const std::string& text : {std::string(kRulesFile), Padded(kRulesFile)}) {
    SCOPED_TRACE(text.size());
    IniFile ini = IniOf(text);
    struct Case {
      const char* section;
      const char* key;
      const char* want;
    };
    const Case cases[] = {
        {"Config", "Title", "  quoted  "},  // the first line of a key
        {"CONFIG", "tItLe", "  quoted  "},   {"Config", "single", "x"},
        {"Config", "half", "\"x"},           {"Config", "empty", ""},
        {"Config", "", "no name"},           {"Config", "eq", "a=b"},
        {"Config", "; note", "dflt"},        {"Config", "late", "dflt"},  // only the first [Config] is read
        {"other", "title", "wrong"},         {"other", "extra", "dflt"},  // nor the second [other]
        {"Config", "orphan", "dflt"},        {"", "orphan", "dflt"},
        {"spaced name", "k", "spaced"},      {" Spaced Name ", "k", "dflt"},  // the asked name is not trimmed
        {"open", "k", "no closing bracket"}, {"", "k", "empty name"},
        {"Nope", "Title", "dflt"},           {"Config", "Title ", "dflt"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(ReadText(ini, c.section, c.key, "dflt"), c.want) << c.section << "/" << c.key;
      EXPECT_EQ(ScannedText(ini, c.section, c.key, "dflt"), c.want) << c.section << "/" << c.key;
    }
    // Every name of the file in three letter cases, against every key name.
    const char* sections[] = {"config", "other", "spaced name", "open", "", "nope"};
    const char* keys[] = {"title", "single", "half", "empty",  "",      "eq",
                          "late",  "extra",  "k",    "orphan", "fill4", "fill19"};
    for (const char* section : sections)
      for (const char* key : keys)
        for (int form = 0; form < 3; ++form) {
          std::string s = section, k = key;
          for (size_t i = 0; i < s.size(); ++i)
            if (form == 1 || (form == 2 && i % 2)) s[i] = char(std::toupper(s[i]));
          for (size_t i = 0; i < k.size(); ++i)
            if (form == 1 || (form == 2 && i % 2 == 0)) k[i] = char(std::toupper(k[i]));
          EXPECT_EQ(ReadText(ini, s, k, "dflt"), ScannedText(ini, s, k, "dflt")) << s << "/" << k;
        }
  }
}

TEST(Ini, LinesFilledInByHandAreIndexedAtTheFirstLookupAndAgainWhenTheyGrow) {
  IniFile ini;
  ini.exists = true;
  ini.lines = {{"[A]"}, {"k=1"}};
  // The first lookup builds the index from the hand-filled lines. The two push_backs change the
  // line count, so the lookup of "b" rebuilds it.
  EXPECT_EQ(ReadText(ini, "a", "k", "-"), "1");
  EXPECT_EQ(ReadText(ini, "b", "k", "-"), "-");
  ini.lines.push_back({"[B]"});
  ini.lines.push_back({"k=2"});
  EXPECT_EQ(ReadText(ini, "b", "k", "-"), "2");
  // The copy shares the index pointer and indexedLines. After pop_back its count differs, so it
  // rebuilds its own index and `ini` keeps the four-line one.
  IniFile copy = ini;
  copy.lines.pop_back();
  EXPECT_EQ(ReadText(copy, "b", "k", "-"), "-");
  EXPECT_EQ(ReadText(ini, "b", "k", "-"), "2");
}

TEST(Ini, SectionNamesInFileOrder) {
  IniFile ini = IniOf(kRulesFile);
  // Duplicates stay in file order, and "[open" counts as a header named "open".
  const std::vector<std::string> want = {"config", "other", "config", "spaced name", "open", "", "other"};
  EXPECT_EQ(IniSectionNames(ini), want);
  // "; [x]" is not a header because its trimmed text starts with ';'.
  EXPECT_TRUE(IniSectionNames(IniOf("k=1\n; [x]\n")).empty());
}

// A file an editor saved with a byte order mark reads as the plain one.
TEST(Ini, MarkedFilesReadLikeThePlainOne) {
  const std::string japanese = "\xE3\x81\x82\xE3\x81\x84";  // two kana, in UTF-8
  // The UTF-16 cases are built from UTF-8 text, which the reader converts to the code page. The
  // plain and UTF-8-mark cases already hold code-page bytes.
  const std::string text =
      "[Config]\r\nTitle=\"Movie\"\r\nMQV=0x2\r\n[Other]\r\nk=v\r\nkana=" + japanese + "\r\n";
  const std::string plain =
      "[Config]\r\nTitle=\"Movie\"\r\nMQV=0x2\r\n[Other]\r\nk=v\r\nkana=" + Utf8ToCodePage(japanese) + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    IniTextForm form;
  };
  const Case cases[] = {
      {"plain", plain, IniTextForm::Plain},
      {"UTF-8 mark", "\xEF\xBB\xBF" + plain, IniTextForm::Utf8Mark},
      {"UTF-16 LE", Utf16Bytes(text, false), IniTextForm::Utf16LE},
      {"UTF-16 BE", Utf16Bytes(text, true), IniTextForm::Utf16BE},
  };
  for (const Case& c : cases) {
    IniFile ini = IniOf(c.bytes);
    EXPECT_EQ(ini.form, c.form) << c.name;
    // Six lines, not seven: the final CR LF does not start an empty last line, because splitting
    // stops at the end of the text.
    EXPECT_EQ(ini.lines.size(), 6u) << c.name;
    EXPECT_EQ(ReadText(ini, "Config", "Title", "-"), "Movie") << c.name;
    EXPECT_EQ(ReadInteger(ini, "config", "MQV", -1), 2) << c.name;
    EXPECT_EQ(ReadText(ini, "Other", "k", "-"), "v") << c.name;
    EXPECT_EQ(ReadText(ini, "Other", "kana", "-"), Utf8ToCodePage(japanese)) << c.name;
    EXPECT_EQ(IniSectionNames(ini), (std::vector<std::string>{"config", "other"})) << c.name;
  }
}

TEST(Ini, MarkBytesElsewhereAndBrokenUtf16) {
  const std::string replacement = Utf8ToCodePage("\xEF\xBF\xBD");
  struct Case {
    const char* name;
    std::string bytes;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      // Only a mark at the very start is taken off.
      {"mark inside a value", "[s]\nk=\xEF\xBB\xBFx\n", "k", "\xEF\xBB\xBFx"},
      {"half a mark", std::string("\xEF\xBB[s]\nk=1\n"), "k", "-"},
      {"mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF[s]\nk=1\n", "k", "-"},
      // A surrogate without its partner and an odd last byte become U+FFFD.
      {"lone surrogate", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0\x00\xD8x\0", 18), "k", replacement + "x"},
      {"odd last byte", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0a\0b", 17), "k", "a" + replacement},
      {"surrogate pair", Utf16Bytes("[s]\nk=\xF0\x9F\x8E\xA5", false), "k",
       Utf8ToCodePage("\xF0\x9F\x8E\xA5")},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadText(IniOf(c.bytes), "s", c.key, "-"), c.want) << c.name;
}

TEST(Ini, AFifoOrADeviceIsAMissingFile) {
  std::string dir = TempDir();
  ::mkfifo((dir + "/fifo.ini").c_str(), 0644);
  for (const std::string& path : {dir + "/fifo.ini", std::string("/dev/zero")}) {
    // LoadIniFile rejects anything that is neither a regular file nor a directory before opening
    // it, so reading a FIFO does not wait and reading /dev/zero is not endless.
    IniFile file = LoadIniFile(path);  // returns at once: nothing is opened
    EXPECT_FALSE(file.exists) << path;
    EXPECT_EQ(ReadText(file, "Config", "Title", "default"), "default") << path;
  }
}
