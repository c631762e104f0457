// The export settings file: the atom container written into sections and
// read back.
#include "pressova/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "atoms/atom_io.h"
#include "platform/ini.h"
#include "pressova/quicktime/quicktime.h"
#include "testing/movie_builder.h"

namespace {

// Turns a four-letter literal into its atom type code; the array size of 5 counts the terminator,
// so only four-character literals fit.
constexpr QTAtomType Code(const char (&text)[5]) { return FourCharCode(text); }

class PressovaSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The movie library is set up before every test and shut down in TearDown in the reverse
    // order.
    InitializeQTML(0);
    ASSERT_EQ(EnterMovies(), noErr);
    path_ = TempDir() + "/settings.ini";
  }
  void TearDown() override {
    ExitMovies();
    TerminateQTML();
  }

  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value; on
  // failure the container stays null.
  QTAtomContainer NewContainer() {
    QTAtomContainer c = nullptr;
    EXPECT_EQ(QTNewAtomContainer(&c), noErr);
    return c;
  }

  // Empty data goes in as a null pointer with size 0, the same way LoadSection inserts an atom
  // without data.
  QTAtom Insert(QTAtomContainer c, QTAtom parent, QTAtomType type, QTAtomID id, const ByteString& data) {
    QTAtom atom = 0;
    EXPECT_EQ(QTInsertChild(c, parent, type, id, 0, int32_t(data.size()),
                            data.empty() ? nullptr : data.data(), &atom),
              noErr);
    return atom;
  }

  // "type:id:HEX{children}" for every atom below `parent`, in order.
  std::string Dump(QTAtomContainer c, QTAtom parent = kParentAtomIsContainer) {
    std::string out;
    QTAtom child = 0;
    // Walks the children from atom 0 until no further child is reported. Each atom is followed by
    // a space, as in "abcd:1:{wxyz:1:01A0FF } efgh:2: ".
    while (QTNextChildAnyType(c, parent, child, &child) == noErr && child != 0) {
      QTAtomType type = 0;
      QTAtomID id = 0;
      int32_t size = 0;
      char* data = nullptr;
      QTGetAtomTypeAndID(c, child, &type, &id);
      QTGetAtomDataPtr(c, child, &size, &data);
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      for (int32_t i = 0; i < size; ++i) {
        hex += kHex[uint8_t(data[i]) >> 4];
        hex += kHex[uint8_t(data[i]) & 15];
      }
      out += CodeToText(type) + ":" + std::to_string(id) + ":" + hex;
      // Children are dumped recursively and wrapped in braces only when there are any, so a leaf
      // shows no "{}".
      std::string below = Dump(c, child);
      if (!below.empty()) out += "{" + below + "}";
      out += " ";
    }
    return out;
  }

  // Writes the text as the settings file, loads it under section "0" into a fresh container and
  // keeps the reported fault for the caller to check.
  std::string Loaded(const std::string& iniText) {
    WriteFile(path_, iniText);
    QTAtomContainer c = NewContainer();
    fault_ = LoadSettingsTree(path_, c, kParentAtomIsContainer, "0");
    return Dump(c);
  }

  std::string path_;
  std::string fault_;  // what the last Loaded found wrong with the data
};

// The example: abcd (id 1) holding wxyz (id 1, bytes 01 A0 FF), then efgh
// (id 2) without data.
TEST_F(PressovaSettingsFileTest, ExampleTreeWritesItsTableAndReadsBack) {
  QTAtomContainer c = NewContainer();
  QTAtom abcd = Insert(c, kParentAtomIsContainer, Code("abcd"), 1, "");
  Insert(c, abcd, Code("wxyz"), 1, "\x01\xA0\xFF");
  Insert(c, kParentAtomIsContainer, Code("efgh"), 2, "");
  ASSERT_TRUE(SaveSettingsTree(path_, c, kParentAtomIsContainer, "0"));

  // "-" is also the default passed to ReadText, so an absent key reads back as "-" and matches.
  struct Key {
    const char* section;
    const char* key;
    const char* value;  // "-" for a key that must be absent
  } table[] = {
      {"0", "childs", "2"},    {"0", "atom", "-"},     {"0:0", "atom", "abcd"},     {"0:0", "id", "1"},
      {"0:0", "size", "0"},    {"0:0", "data", ""},    {"0:0", "childs", "1"},      {"0:0:0", "atom", "wxyz"},
      {"0:0:0", "id", "1"},    {"0:0:0", "size", "3"}, {"0:0:0", "data", "01A0FF"}, {"0:0:0", "childs", "-"},
      {"0:1", "atom", "efgh"}, {"0:1", "id", "2"},     {"0:1", "size", "0"},        {"0:1", "data", ""},
      {"0:1", "childs", "-"},
  };
  // The table pins the exact keys: the container's section gets only "childs", and a leaf gets no
  // "childs" because SaveSettingsTree writes it only for a parent with a child.
  IniFile ini = LoadIniFile(path_);
  for (const Key& k : table)
    EXPECT_EQ(ReadText(ini, k.section, k.key, "-"), k.value) << k.section << " " << k.key;

  QTAtomContainer back = NewContainer();
  LoadSettingsTree(path_, back, kParentAtomIsContainer, "0");
  // The literal dump and the dump of the source container are both compared, so the round trip
  // keeps order, ids and bytes.
  EXPECT_EQ(Dump(back), "abcd:1:{wxyz:1:01A0FF } efgh:2: ");
  EXPECT_EQ(Dump(back), Dump(c));
}

TEST_F(PressovaSettingsFileTest, LeafWithZeroByteWritesItsHex) {
  QTAtomContainer c = NewContainer();
  // The explicit length 2 keeps the leading zero byte, which a plain literal would end the string
  // at; it must come out as "00", not be dropped.
  Insert(c, kParentAtomIsContainer, Code("leaf"), 5, ByteString("\x00\x7F", 2));
  ASSERT_TRUE(SaveSettingsTree(path_, c, kParentAtomIsContainer, "0"));
  IniFile ini = LoadIniFile(path_);
  EXPECT_EQ(ReadInteger(ini, "0", "childs", -1), 1);
  EXPECT_EQ(ReadText(ini, "0:0", "size", ""), "2");
  EXPECT_EQ(ReadText(ini, "0:0", "data", ""), "007F");
}

// Each case loads an INI text and compares the dumped tree and the first fault; a null text stands
// for a file that does not exist.
TEST_F(PressovaSettingsFileTest, ReadingRules) {
  struct Case {
    const char* name;
    const char* ini;
    const char* tree;
    // Empty means no fault is expected.
    const char* fault = "";  // data not written as the writer writes it
  } cases[] = {
      {"lower-case hex", "[0]\nchilds=1\n[0:0]\natom=abcd\nsize=2\ndata=7fa0\n", "abcd:1:7FA0 "},
      {"odd digit count", "[0]\nchilds=1\n[0:0]\natom=abcd\nsize=3\ndata=ABC\n", "abcd:1:AB0C00 ",
       "abcd: data \"ABC\" is not 6 hexadecimal digits"},
      {"data longer than size", "[0]\nchilds=1\n[0:0]\natom=abcd\nsize=1\ndata=1234\n", "abcd:1:12 ",
       "abcd: data \"1234\" is not 2 hexadecimal digits"},
      {"no hex number", "[0]\nchilds=1\n[0:0]\natom=abcd\nsize=2\ndata=zz41\n", "abcd:1:0041 ",
       "abcd: data \"zz41\" is not 4 hexadecimal digits"},
      {"the first fault, by the types above it",
       "[0]\nchilds=1\n[0:0]\natom=vide\nchilds=3\n[0:0:0]\natom=wdth\nsize=2\ndata=00B0\n"
       "[0:0:1]\natom=fps \nsize=4\ndata=0F\n[0:0:2]\natom=keyi\nsize=1\ndata=\n",
       "vide:1:{wdth:1:00B0 fps :1:0F000000 keyi:1:00 } ",
       "vide/fps: data \"0F\" is not 8 hexadecimal digits"},
      {"no id gives 1", "[0]\nchilds=1\n[0:0]\natom=abcd\n", "abcd:1: "},
      {"hexadecimal integers", "[0]\nchilds=0x2\n[0:0]\natom=aaaa\nid=$10\n[0:1]\natom=bbbb\nid=-3\n",
       "aaaa:16: bbbb:-3: "},
      {"missing subsections make no atom", "[0]\nchilds=3\n[0:0]\natom=aaaa\n[0:2]\natom=cccc\n",
       "aaaa:1: cccc:1: "},
      {"sections beyond childs are not read", "[0]\nchilds=1\n[0:0]\natom=aaaa\n[0:1]\natom=bbbb\n",
       "aaaa:1: "},
      {"a section without atom hands its children up", "[0]\nchilds=1\n[0:0]\nchilds=1\n[0:0:0]\natom=wxyz\n",
       "wxyz:1: "},
      {"names without regard to case", "[0]\nCHILDS=1\n[0:0]\nAtom=abcd\nSIZE=1\nData=ff\n", "abcd:1:FF "},
      {"a blank of the type comes back", "[0]\nchilds=1\n[0:0]\natom=fps \nsize=0\n", "fps :1: "},
      {"a huge count costs no time", "[0]\nchilds=2147483647\n[0:0]\natom=aaaa\n", "aaaa:1: "},
      {"a negative size makes no data", "[0]\nchilds=1\n[0:0]\natom=aaaa\nsize=-5\ndata=FF\n",
       "aaaa:1: ", "aaaa: size -5 is no byte count"},
      {"no childs key", "[0]\n[0:0]\natom=aaaa\n", ""},
      {"sections out of order come in number order",
       "[0:2]\natom=cccc\n[0:10]\natom=kkkk\n[0]\nchilds=11\n[0:0]\natom=aaaa\n", "aaaa:1: cccc:1: kkkk:1: "},
      {"only the first section of a name is read",
       "[0]\nchilds=1\n[0:0]\natom=aaaa\n[0:0]\natom=bbbb\nid=5\n[0]\nchilds=2\n[0:1]\natom=cccc\n",
       "aaaa:1: "},
      {"a number with a leading zero names no child", "[0]\nchilds=2\n[0:01]\natom=aaaa\n[0:1]\natom=bbbb\n",
       "bbbb:1: "},
      {"a section name in other letters", "[0]\nchilds=1\n[ 0:0 ]\natom=aaaa\nchilds=1\n[0:0:0]\natom=bbbb\n",
       "aaaa:1:{bbbb:1: } "},
      {"the first key of a name is read", "[0]\nchilds=1\n[0:0]\natom=aaaa\natom=bbbb\nid=2\nID=3\n",
       "aaaa:2: "},
      {"missing file", nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.ini) {
      // The case name is streamed into each failure because all cases run inside one test.
      EXPECT_EQ(Loaded(c.ini), c.tree) << c.name;
      EXPECT_EQ(fault_, c.fault) << c.name;
    } else {
      QTAtomContainer container = NewContainer();
      // Loaded always writes a file, so the missing-file case loads a path that is never created.
      LoadSettingsTree(TempDir() + "/absent.ini", container, kParentAtomIsContainer, "0");
      EXPECT_EQ(Dump(container), c.tree) << c.name;
    }
  }
}

TEST_F(PressovaSettingsFileTest, SavingKeepsOtherKeysAndSurplusSections) {
  // The file starts with two old children, an extra key and an unrelated section. Saving one atom
  // rewrites "childs" to 1 and section 0:0 but leaves "note", 0:1 and "other" as they were.
  WriteFile(path_, "[0]\nchilds=2\nnote=kept\n[0:0]\natom=oldA\n[0:1]\natom=oldB\nsize=0\n[other]\nx=1\n");
  QTAtomContainer c = NewContainer();
  Insert(c, kParentAtomIsContainer, Code("newA"), 7, "\x01");
  ASSERT_TRUE(SaveSettingsTree(path_, c, kParentAtomIsContainer, "0"));
  IniFile ini = LoadIniFile(path_);
  EXPECT_EQ(ReadText(ini, "0", "childs", ""), "1");
  EXPECT_EQ(ReadText(ini, "0", "note", ""), "kept");
  EXPECT_EQ(ReadText(ini, "0:0", "atom", ""), "newA");
  // Section 0:1 survives the save, but childs=1 keeps it from being loaded, as the final dump
  // shows.
  EXPECT_EQ(ReadText(ini, "0:1", "atom", ""), "oldB");
  EXPECT_EQ(ReadText(ini, "other", "x", ""), "1");
  QTAtomContainer back = NewContainer();
  LoadSettingsTree(path_, back, kParentAtomIsContainer, "0");
  EXPECT_EQ(Dump(back), "newA:7:01 ");
}

TEST_F(PressovaSettingsFileTest, DeepTreeWithLongDataRoundTrips) {
  QTAtomContainer c = NewContainer();
  ByteString big;
  // 1023 bytes, the most the "data" value holds; i * 7 runs through all 256 byte values, since 7
  // and 256 share no factor.
  for (int i = 0; i < 1023; ++i) big.push_back(char(i * 7));
  // A negative id here and an id of 0 below check that ids round-trip as signed integers.
  QTAtom a = Insert(c, kParentAtomIsContainer, Code("lvl1"), -1, "");
  QTAtom b = Insert(c, a, Code("lvl2"), 2, "");
  Insert(c, b, Code("big "), 3, big);
  // A single zero byte checks that all-zero data still comes back with size 1.
  Insert(c, b, Code("zero"), 0, ByteString(1, '\0'));
  Insert(c, a, Code("tail"), 4, "xyz");
  Insert(c, kParentAtomIsContainer, Code("last"), 9, "");
  ASSERT_TRUE(SaveSettingsTree(path_, c, kParentAtomIsContainer, "0"));
  QTAtomContainer back = NewContainer();
  LoadSettingsTree(path_, back, kParentAtomIsContainer, "0");
  EXPECT_EQ(Dump(back), Dump(c));
}

TEST_F(PressovaSettingsFileTest, UnwritableFileFailsTheSave) {
  QTAtomContainer c = NewContainer();
  Insert(c, kParentAtomIsContainer, Code("abcd"), 1, "\x01");
  // The folder does not exist, so the first key write fails and the save returns false.
  EXPECT_FALSE(SaveSettingsTree(TempDir() + "/no/such/folder/s.ini", c, kParentAtomIsContainer, "0"));
}

// A settings file an editor saved with a byte order mark reads as the plain
// one: section "0" comes first, so without the mark taken off nothing loads.
TEST_F(PressovaSettingsFileTest, MarkedFilesLoadLikeThePlainOne) {
  // CRLF line ends are used throughout, so the cases differ only in the mark and the encoding.
  const std::string text =
      "[0]\r\nchilds=2\r\n[0:0]\r\natom=abcd\r\nid=3\r\nchilds=1\r\n"
      "[0:0:0]\r\natom=wxyz\r\nsize=2\r\ndata=01ff\r\n[0:1]\r\natom=efgh\r\n";
  const std::pair<const char*, std::string> cases[] = {{"plain", text},
                                                       {"UTF-8 mark", "\xEF\xBB\xBF" + text},
                                                       {"UTF-16 LE", Utf16WithMark(text, false)},
                                                       {"UTF-16 BE", Utf16WithMark(text, true)}};
  // Every encoding must give the same tree, down to id 3 and the lower-case "01ff" read back as
  // 01FF.
  for (const auto& [name, bytes] : cases) EXPECT_EQ(Loaded(bytes), "abcd:3:{wxyz:1:01FF } efgh:1: ") << name;
}

// A wide and a deep tree of many sections: every atom comes back in order.
TEST_F(PressovaSettingsFileTest, ManySectionsLoad) {
  // Sections are written from the highest number down, so the load has to put child numbers in
  // order; `want` is built by prepending, which gives ascending order.
  constexpr int kChildren = 20000;
  std::string wide = "[0]\nchilds=" + std::to_string(kChildren) + "\n";
  std::string want;
  for (int j = kChildren - 1; j >= 0; --j) {
    char type[5];
    // The type is j modulo 10000 in four digits: j = 12345 gives "2345". It stays four characters
    // while the id keeps the full j.
    std::snprintf(type, sizeof type, "%04d", j % 10000);
    wide += "[0:" + std::to_string(j) + "]\natom=" + type + "\nid=" + std::to_string(j) + "\n";
    want = std::string(type) + ":" + std::to_string(j) + ": " + want;
  }
  EXPECT_EQ(Loaded(wide), want);

  // 300 levels, each section S holding one child S:0, nest far deeper than the depth bound.
  std::string deep, section = "0";
  for (int level = 0; level < 300; ++level) {
    // level % 1000 keeps the type at four characters at most: "d" and up to three digits.
    deep += "[" + section + "]\nchilds=1\natom=d" + std::to_string(level % 1000) + "\n";
    section += ":0";
  }
  // Atoms are inserted at depths 0 through kMaxAtomDepth, and every one but the deepest has a
  // child, so the dump holds kMaxAtomDepth opening braces.
  std::string tree = Loaded(deep);
  // The levels below the nesting bound are not read.
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '{'), kMaxAtomDepth);
}

}  // namespace
