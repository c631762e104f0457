/*
 * Tests for the settings item lists: how "%XX" escapes decode, how an [InsertAtom] value splits
 * into path, end flag and data, where each section stops reading, the order in which placeholders
 * are replaced, case-blind DeleteList lookups and the grouping done by InsertPlaces. The lists and
 * Settings are globals shared by these functions, so every test starts from ResetRunState.
 * Settings files are built in memory with IniOf, except in the last test, which writes real file
 * bytes with byte order marks and loads them.
 */
#include "rivetta/items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rivetta/state.h"
#include "testing/movie_builder.h"

namespace {

// A settings file held in memory, one string per line.
IniFile IniOf(const std::vector<std::string>& lines) {
  IniFile file;
  file.path = "memory.ini";
  file.exists = true;
  // Lines go in as given, section headers included, one line per entry.
  for (const std::string& line : lines) file.lines.push_back({line});
  return file;
}

// A string literal passed as a plain const char* stops at its first NUL, so expected bytes such as
// "free\0\0" need their length spelled out.
ByteString B(const char* bytes, size_t length) { return ByteString(bytes, length); }

class ItemsTest : public ::testing::Test {
 protected:
  // DeleteList, InsertList, Settings and the indexed delete set are global, so without this reset
  // one test's lists or flags would carry into the next.
  void SetUp() override { ResetRunState(); }
};

struct DecodeCase {
  const char* name;
  ByteString text;
  ByteString bytes;
};

TEST_F(ItemsTest, DecodeValueReadsEscapes) {
  // An escape always consumes up to two characters, even bad ones. For example, "%%41" takes "%4"
  // as its digits, which gives 0 because "%" is not hex, and then leaves "1". A lone "%" at the
  // end has no digits and gives 0.
  const DecodeCase cases[] = {
      {"plain", "abcd", "abcd"},
      {"upper hex", "%A9cmt",
       "\xA9"
       "cmt"},
      {"lower hex", "%a9%ff", "\xA9\xFF"},
      {"nul bytes", "free%00%00", B("free\0\0", 6)},
      {"literal percent", "%25", "%"},
      {"not hex gives 0 and eats both", "%G1x", B("\0x", 2)},
      {"percent after percent", "%%41",
       B("\0"
         "1",
         2)},
      {"one digit at the end", "ab%4", "ab\x04"},
      {"lone percent at the end", "ab%", B("ab\0", 3)},
      {"blank", "drm%20", "drm "},
      {"separators stay plain", "%5C%2F\\/", "\\/\\/"},
      {"empty", "", ""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(DecodeValue(c.text), c.bytes) << c.name;
}

TEST_F(ItemsTest, TakeDecodedTakesBytesAndLeavesTheRest) {
  ByteString text = "%A9nam\\rest";
  // "%A9" is three characters but one byte, so the four bytes use six characters and leave
  // "\rest".
  EXPECT_EQ(TakeDecoded(text, 4), "\xA9nam");
  EXPECT_EQ(text, "\\rest");

  ByteString shortText = "ab%4";
  // The text runs out after three bytes, so fewer than n come back.
  EXPECT_EQ(TakeDecoded(shortText, 4), "ab\x04");
  EXPECT_EQ(shortText, "");

  ByteString untouched = "moov";
  EXPECT_EQ(TakeDecoded(untouched, 0), "");
  EXPECT_EQ(untouched, "moov");
}

struct InsertCase {
  const char* value;
  ByteString path;
  bool atEnd;
  ByteString data;
};

TEST_F(ItemsTest, InsertItemsSplitIntoPathPlaceAndData) {
  // Trace of "\\\\abcd": the first separator is removed, and the next four bytes "\abc" are not
  // followed by a separator, so the value is kept as "\abcd". On the next pass that separator is
  // removed, and "abcd" is followed by nothing, so it becomes the data under path "\".
  const InsertCase cases[] = {
      {"/moov/udta/abcdXYZ", "\\moov\\udta\\", true, "abcdXYZ"},
      {"\\moov\\udta\\%A9cmt%00%03%00%00abc", "\\moov\\udta\\", false,
       B("\xA9"
         "cmt\0\x03\0\0abc",
         11)},
      {"\\moov/trak\\free%00%00", "\\moov\\trak\\", false, B("free\0\0", 6)},
      {"abcd", "\\", false, "abcd"},
      // An escape counts as one byte of a path level.
      {"\\%6Doov\\free", "\\moov\\", false, "free"},
      // An escaped separator is data, not a level.
      {"\\moov\\free%2Fx", "\\moov\\", false, "free/x"},
      // No separator after the four bytes: the test is made again on what
      // follows the removed separator.
      {"\\\\abcd", "\\", false, "abcd"},
      // "/" only at the start sets AtEnd.
      {"\\moov/free", "\\moov\\", false, "free"},
  };
  for (const InsertCase& c : cases) {
    // Each case is read from a fresh state so that only its own item is in the list.
    ResetRunState();
    BuildInsertList(IniOf({"[InsertAtom]", std::string("Item0=") + c.value}));
    ASSERT_EQ(InsertList.size(), 1u) << c.value;
    EXPECT_EQ(InsertList[0].Path, c.path) << c.value;
    EXPECT_EQ(InsertList[0].AtEnd, c.atEnd) << c.value;
    EXPECT_EQ(InsertList[0].Data, c.data) << c.value;
  }
}

TEST_F(ItemsTest, InsertListStopsAtTheFirstMissingKey) {
  // Item2 is missing, so Item3 is never read. A key that is absent reads as "", which the loop
  // takes as the end.
  BuildInsertList(IniOf({"[InsertAtom]", "Item0=aaaa", "Item1=bbbb", "Item3=dddd"}));
  ASSERT_EQ(InsertList.size(), 2u);
  EXPECT_EQ(InsertList[0].Data, "aaaa");
  EXPECT_EQ(InsertList[1].Data, "bbbb");

  ResetRunState();
  // Numbering must start at Item0, so a section that begins with Item1 gives an empty list.
  BuildInsertList(IniOf({"[InsertAtom]", "Item1=bbbb"}));
  EXPECT_TRUE(InsertList.empty());
}

TEST_F(ItemsTest, InsertItemWithEmptyDataIsKeptAndEndsTheList) {
  // Item1 has a path but no data, so it is pushed and then stops the loop, and Item2 is never
  // looked at.
  BuildInsertList(IniOf({"[InsertAtom]", "Item0=aaaa", "Item1=\\moov\\udta\\", "Item2=cccc"}));
  ASSERT_EQ(InsertList.size(), 2u);
  EXPECT_EQ(InsertList[1].Path, "\\moov\\udta\\");
  EXPECT_FALSE(InsertList[1].AtEnd);
  EXPECT_EQ(InsertList[1].Data, "");
}

TEST_F(ItemsTest, PlaceholdersAreReplacedInAnyLetterCase) {
  Settings.UUID = "%01%02";
  TimestampEscaped = "%C2%6B%75%65";
  // Item3 holds two placeholders side by side, and both are replaced in a single left-to-right
  // pass.
  BuildInsertList(IniOf({"[InsertAtom]", "Item0=uuid<%UUID%>", "Item1=uuid<%uuid%>",
                         "Item2=/moov/tsmp<%TimeStamp%>", "Item3=<%TIMESTAMP%><%timestamp%>x"}));
  ASSERT_EQ(InsertList.size(), 4u);
  EXPECT_EQ(InsertList[0].Data, "uuid\x01\x02");
  EXPECT_EQ(InsertList[1].Data, "uuid\x01\x02");
  EXPECT_EQ(InsertList[2].Path, "\\moov\\");
  EXPECT_EQ(InsertList[2].Data, "tsmp\xC2\x6B\x75\x65");
  EXPECT_EQ(InsertList[3].Data, "\xC2\x6B\x75\x65\xC2\x6B\x75\x65x");
}

TEST_F(ItemsTest, UuidTextIsReplacedBeforeTheTimestamp) {
  // The UUID text is used as read: its escapes are decoded with the value and
  // a timestamp placeholder inside it is replaced as well.
  Settings.UUID = "%AA<%timestamp%>";
  // Trace: "uuid<%UUID%>" becomes "uuid%AA<%timestamp%>", then "uuid%AA%7C%25%B0%80". Decoding
  // gives 0xAA, 0x7C, then "%25" as a plain 0x25 byte that is not decoded again, then 0xB0 and
  // 0x80.
  TimestampEscaped = "%7C%25%B0%80";
  BuildInsertList(IniOf({"[InsertAtom]", "Item0=uuid<%UUID%>"}));
  ASSERT_EQ(InsertList.size(), 1u);
  EXPECT_EQ(InsertList[0].Data, "uuid\xAA\x7C\x25\xB0\x80");
}

TEST_F(ItemsTest, EmptyUuidMakesThePlaceholderDisappear) {
  // Item1 is not empty as read, so the read loop does not stop on it. After replacement it is "",
  // which parses to path "\" with empty data, and that ends the list.
  BuildInsertList(IniOf({"[InsertAtom]", "Item0=abcd<%Uuid%>efgh", "Item1=<%UUID%>", "Item2=zzzz"}));
  // Item1 is empty once the placeholder is gone: it is kept, empty, and ends
  // the list.
  ASSERT_EQ(InsertList.size(), 2u);
  EXPECT_EQ(InsertList[0].Data, "abcdefgh");
  EXPECT_EQ(InsertList[1].Path, "\\");
  EXPECT_EQ(InsertList[1].Data, "");
}

TEST_F(ItemsTest, DeleteListReadsItemsThenAddsMfraAndEdts) {
  Settings.Build_mfra = 2;
  Settings.Build_edts = true;
  // Item4 comes after the gap at Item3 and is dropped. Any nonzero Build_mfra adds "mfra", and the
  // automatic entries come after the read ones, "mfra" before "edts".
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=SKIP", "Item1=drm%20", "Item2=free", "Item4=wide"}));
  const std::vector<ByteString> expected = {"SKIP", "drm ", "free", "mfra", "edts"};
  EXPECT_EQ(DeleteList, expected);
}

TEST_F(ItemsTest, DeleteListWithoutSectionHoldsOnlyTheAutomaticEntries) {
  // With no section and both build flags off after the reset, the list stays empty.
  BuildDeleteList(IniOf({}));
  EXPECT_TRUE(DeleteList.empty());

  Settings.Build_edts = true;
  BuildDeleteList(IniOf({"[Config]", "MQV=2"}));
  EXPECT_EQ(DeleteList, std::vector<ByteString>{"edts"});
}

TEST_F(ItemsTest, DeleteListDoesNotReplacePlaceholders) {
  Settings.UUID = "abcd";
  // Trace: "<", then "%UU" gives 0, then "ID", then "%>" gives 0, for five bytes.
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=<%UUID%>"}));
  // Decoded as it stands: "%UU" and "%>" are bad escapes and give 0.
  EXPECT_EQ(DeleteList, std::vector<ByteString>{B("<\0ID\0", 5)});
}

TEST_F(ItemsTest, DeleteListMatchesFourByteTypesIgnoringCase) {
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=SKIP", "Item1=drm ", "Item2=\\moov\\udta"}));
  EXPECT_TRUE(InDeleteList("skip"));
  EXPECT_TRUE(InDeleteList("Skip"));
  EXPECT_FALSE(InDeleteList("free"));
  // A plain trailing blank is trimmed by the reader: "drm" matches nothing.
  EXPECT_FALSE(InDeleteList("drm "));
  // A path is no type.
  EXPECT_FALSE(InDeleteList("udta"));
  EXPECT_FALSE(InDeleteList("\\moo"));
}

TEST_F(ItemsTest, DeleteListLookupsAsTheListCompares) {
  // "free%00" is a five-byte entry kept apart from the four-byte types, while "Free" lowers to the
  // four-byte "free". The build flags are off after the reset, so "mfra" and "edts" are not
  // entries here.
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=SKIP", "Item1=%A9nam", "Item2=ab", "Item3=free%00",
                         "Item4=longer than four", "Item5=Free"}));
  struct Case {
    ByteString type;
    bool deleted;
  };
  const Case cases[] = {
      {"skip", true},
      {"SKIP", true},
      {"sKiP", true},
      {"\xA9NAM", true},
      {"\x89nam", false},  // only ASCII letters have a case
      {"AB", true},
      {"ab ", false},
      {"abab", false},
      {B("free\0", 5), true},
      {"free", true},
      {"fre", false},
      {"LONGER THAN FOUR", true},
      {"longer", false},
      {"", false},
      {"mfra", false},
      {"edts", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InDeleteList(c.type), c.deleted) << c.type;
}

TEST_F(ItemsTest, DeleteListLookupsFollowTheListWhenItIsBuiltAgainOrCleared) {
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=free"}));
  EXPECT_TRUE(InDeleteList("free"));
  // BuildDeleteList indexes again by itself, even though both lists hold a single entry.
  BuildDeleteList(IniOf({"[DeleteAtom]", "Item0=skip"}));
  EXPECT_FALSE(InDeleteList("free"));
  EXPECT_TRUE(InDeleteList("skip"));
  // The reset leaves DeleteList with 0 entries while the set was made from 1, so the lookup that
  // follows indexes again.
  ResetRunState();
  EXPECT_FALSE(InDeleteList("skip"));
  Settings.Build_mfra = 1;
  BuildDeleteList(IniOf({}));
  EXPECT_TRUE(InDeleteList("MFRA"));
}

TEST_F(ItemsTest, InsertPlacesGroupTheItemsInListOrder) {
  // Each item is given as Path, AtEnd and Data.
  const std::vector<TInsertItem> items = {
      {"\\moov\\", true, "a"}, {"\\", false, "b"},      {"\\moov\\", false, "c"},
      {"\\moov\\", true, "d"}, {"\\MOOV\\", true, "e"}, {"\\", false, "f"},
  };
  const InsertPlaces places(items);
  struct Case {
    ByteString path;
    bool atEnd;
    std::vector<size_t> indexes;
  };
  // Paths are compared byte for byte, so "\MOOV\" is a group of its own. A place with no items
  // gives the shared empty vector.
  const Case cases[] = {
      {"\\moov\\", true, {0, 3}}, {"\\moov\\", false, {2}}, {"\\MOOV\\", true, {4}},
      {"\\", false, {1, 5}},      {"\\", true, {}},         {"\\moov\\trak\\", false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(places.At(c.path, c.atEnd), c.indexes) << c.path << c.atEnd;
}

// Many items: every one is read, in order, and the lists stop where they did.
TEST_F(ItemsTest, ListsOfTwentyThousandItems) {
  constexpr int kItems = 20000;
  std::vector<std::string> lines = {"[DeleteAtom]"};
  for (int n = 0; n < kItems; ++n) {
    char type[5];
    // Every n below 20000 fits in four hex digits, so each entry is a distinct four-byte type. For
    // example, 19999 is 0x4E1F, giving "4e1f", and 20000 would be "4e20".
    std::snprintf(type, sizeof type, "%04x", n & 0xFFFF);
    lines.push_back("Item" + std::to_string(n) + "=" + type);
  }
  lines.push_back("[InsertAtom]");
  for (int n = 0; n < kItems; ++n)
    lines.push_back("Item" + std::to_string(n) + "=/moov/udta/n" + std::to_string(n));
  // Item20001 follows the missing Item20000, so it is never read.
  lines.push_back("Item" + std::to_string(kItems + 1) + "=after a gap");
  IniFile ini = IniOf(lines);
  BuildDeleteList(ini);
  BuildInsertList(ini);
  ASSERT_EQ(DeleteList.size(), size_t(kItems));
  ASSERT_EQ(InsertList.size(), size_t(kItems));
  EXPECT_EQ(DeleteList[kItems - 1], "4e1f");
  EXPECT_EQ(InsertList[kItems - 1].Data, "n19999");
  EXPECT_TRUE(InDeleteList("4E1F"));
  EXPECT_FALSE(InDeleteList("4e20"));
  EXPECT_EQ(InsertPlaces(InsertList).At("\\moov\\udta\\", true).size(), size_t(kItems));
}

// Settings files an editor saved with a byte order mark: [DeleteAtom] first,
// so without the mark taken off its name would be lost.
TEST_F(ItemsTest, ItemListsFromMarkedFiles) {
  const std::string text =
      "[DeleteAtom]\r\nItem0=free\r\nItem1=%A9nam\r\n[InsertAtom]\r\n"
      "Item0=/moov/udta/abcd\r\nItem1=\\moov\\skip%00\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", text},
      {"UTF-8 mark", "\xEF\xBB\xBF" + text},
      {"UTF-16 LE", Utf16WithMark(text, false)},
      {"UTF-16 BE", Utf16WithMark(text, true)},
  };
  for (const Case& c : cases) {
    ResetRunState();
    std::string path = TempDir() + "/items.ini";
    WriteFile(path, c.bytes);
    IniFile ini = LoadIniFile(path);
    BuildDeleteList(ini);
    BuildInsertList(ini);
    EXPECT_EQ(DeleteList, (std::vector<ByteString>{"free", "\xA9nam"})) << c.name;
    // "FREE" lowers to "free" and matches even though the set was reindexed after the reset.
    EXPECT_TRUE(InDeleteList("FREE")) << c.name;
    ASSERT_EQ(InsertList.size(), 2u) << c.name;
    EXPECT_EQ(InsertList[0].Path, "\\moov\\udta\\") << c.name;
    EXPECT_TRUE(InsertList[0].AtEnd) << c.name;
    EXPECT_EQ(InsertList[0].Data, "abcd") << c.name;
    EXPECT_EQ(InsertList[1].Path, "\\moov\\") << c.name;
    // "\moov\skip%00" has no separator after "skip", so "moov" is the only path level and "skip"
    // plus a NUL byte is the data.
    EXPECT_EQ(InsertList[1].Data, B("skip\0", 5)) << c.name;
  }
}

}  // namespace
