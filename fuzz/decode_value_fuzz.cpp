// Fuzz harness for rivetta's item values (rivetta/items.h). The input is
// taken twice:
//   - as one value text for DecodeValue and TakeDecoded: the result agrees
//     with a plain reading of the escape rule ("%" and at most two following
//     characters; their hexadecimal value, 0 when they are not hexadecimal
//     digits or missing), taking the first n bytes and decoding the rest
//     gives the same bytes, text without "%" is its own value, and every
//     byte string escaped as "%XX" decodes to itself;
//   - as a settings file for ReadConfig, BuildDeleteList and BuildInsertList:
//     the delete list holds the decoded items (then "mfra", "edts" as
//     [Config] asks), InDeleteList answers as a look through the list does,
//     every insert path is "\" and four-byte levels each closed by "\", only
//     the last insert item may have no data, and InsertPlaces files every
//     item under its path and end, in list order.
// Any crash, sanitizer report or mismatch aborts.
//
// With clang and libFuzzer:   ./build-fuzz/fuzz/decode_value_fuzz fuzz/corpus-decode_value
// Otherwise the same entry point replays the files named on the command line
// (the test suite replays fuzz/corpus-decode_value this way).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "atoms/bytes.h"
#include "fuzz/fuzz_support.h"
#include "platform/ini.h"
#include "rivetta/items.h"
#include "rivetta/run.h"
#include "rivetta/state.h"

namespace {

constexpr const char* kHarness = "decode_value_fuzz";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape rule read plainly, one position at a time.
ByteString PlainDecode(const ByteString& text) {
  ByteString out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t digits = std::min<size_t>(2, text.size() - i - 1);
    int value = 0;
    bool hex = digits > 0;
    for (size_t k = 0; k < digits; ++k) {
      int d = Hex(text[i + 1 + k]);
      if (d < 0) hex = false;
      value = value * 16 + (d < 0 ? 0 : d);
    }
    out += char(hex ? value : 0);
    i += 1 + digits;
  }
  return out;
}

ByteString Escaped(const ByteString& bytes, bool lowerCase) {
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  ByteString text;
  for (unsigned char c : bytes) {
    text += '%';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

ByteString LowerAscii(ByteString s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

ByteString UpperAscii(ByteString s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

void CheckDecoding(const ByteString& text, size_t split) {
  ByteString decoded = DecodeValue(text);
  if (decoded != PlainDecode(text)) fuzz::Fail(kHarness, "DecodeValue differs from the escape rule");
  if (text.find('%') == ByteString::npos && decoded != text)
    fuzz::Fail(kHarness, "a text without escapes did not decode to itself");
  ByteString rest = text;
  ByteString head = TakeDecoded(rest, split);
  if (head.size() != std::min(split, decoded.size()) || head + DecodeValue(rest) != decoded)
    fuzz::Fail(kHarness, "TakeDecoded and DecodeValue of the rest do not make the whole value");
  if (DecodeValue(Escaped(text, false)) != text || DecodeValue(Escaped(text, true)) != text)
    fuzz::Fail(kHarness, "escaped bytes did not decode to themselves");
}

bool PlainInDeleteList(const ByteString& type) {
  for (const ByteString& entry : DeleteList)
    if (LowerAscii(entry) == LowerAscii(type)) return true;
  return false;
}

void CheckDeleteList(const IniFile& ini, const ByteString& extra) {
  std::vector<ByteString> expected;
  for (int n = 0;; ++n) {
    ByteString value = ReadText(ini, "DeleteAtom", "Item" + std::to_string(n), "");
    if (value.empty()) break;
    expected.push_back(DecodeValue(value));
  }
  if (Settings.Build_mfra != 0) expected.push_back("mfra");
  if (Settings.Build_edts) expected.push_back("edts");
  if (DeleteList != expected) fuzz::Fail(kHarness, "DeleteList is not the decoded [DeleteAtom] items");

  std::vector<ByteString> probes = {"moov", "mdat", "MFRA", "edts", "", extra, extra.substr(0, 4)};
  for (const ByteString& entry : DeleteList) {
    probes.push_back(entry);
    probes.push_back(UpperAscii(entry));
    probes.push_back(entry + "x");
  }
  for (const ByteString& probe : probes)
    if (InDeleteList(probe) != PlainInDeleteList(probe))
      fuzz::Fail(kHarness, "InDeleteList answers otherwise than a look through DeleteList");
}

void CheckInsertList(const IniFile& ini) {
  size_t items = 0;
  while (!ReadText(ini, "InsertAtom", "Item" + std::to_string(items), "").empty()) ++items;
  if (InsertList.size() > items) fuzz::Fail(kHarness, "more insert items than [InsertAtom] holds");
  for (size_t i = 0; i < InsertList.size(); ++i) {
    const TInsertItem& item = InsertList[i];
    const ByteString& path = item.Path;
    if (path.empty() || path[0] != '\\' || (path.size() - 1) % 5 != 0)
      fuzz::Fail(kHarness, "an insert path is not \\ and four-byte levels");
    for (size_t at = 5; at < path.size(); at += 5)
      if (path[at] != '\\') fuzz::Fail(kHarness, "an insert path level is not closed by \\");
    if (item.Data.empty() && i + 1 != InsertList.size())
      fuzz::Fail(kHarness, "an insert item without data is not the last");
    ByteString raw = ReadText(ini, "InsertAtom", "Item" + std::to_string(i), "");
    if (raw.find('<') == ByteString::npos && raw[0] != '\\' && raw[0] != '/') {
      if (path != "\\" || item.AtEnd || item.Data != DecodeValue(raw))
        fuzz::Fail(kHarness, "an item without path or placeholder is not its decoded value at the top");
    }
  }
  InsertPlaces places(InsertList);
  size_t filed = 0;
  for (size_t i = 0; i < InsertList.size(); ++i) {
    const std::vector<size_t>& at = places.At(InsertList[i].Path, InsertList[i].AtEnd);
    bool found = false;
    for (size_t k = 0; k < at.size(); ++k) {
      if (k > 0 && at[k - 1] >= at[k]) fuzz::Fail(kHarness, "InsertPlaces lists items out of order");
      const TInsertItem& other = InsertList[at[k]];
      if (other.Path != InsertList[i].Path || other.AtEnd != InsertList[i].AtEnd)
        fuzz::Fail(kHarness, "InsertPlaces files an item under another place");
      found = found || at[k] == i;
    }
    if (!found) fuzz::Fail(kHarness, "InsertPlaces lost an item");
    if (at.front() == i) filed += at.size();
  }
  if (filed != InsertList.size()) fuzz::Fail(kHarness, "InsertPlaces holds items twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteString text(reinterpret_cast<const char*>(data), size);
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  CheckDecoding(text, hash % 9);

  // The placeholders' replacement decodes to the time's four bytes.
  ByteString timestamp = TimestampEscapedOf(hash);
  ByteString timeBytes = DecodeValue(timestamp);
  if (timeBytes.size() != 4 || ReadU32BE(reinterpret_cast<const uint8_t*>(timeBytes.data()), 0) != hash)
    fuzz::Fail(kHarness, "the escaped timestamp does not decode to the time");

  const std::string path = fuzz::ScratchFolder(kHarness) + "/settings.ini";
  fuzz::WriteAll(path, data, size);
  IniFile ini = LoadIniFile(path);
  ResetRunState();
  ReadConfig(ini);
  TimestampEscaped = timestamp;
  BuildDeleteList(ini);
  BuildInsertList(ini);
  CheckDeleteList(ini, text.substr(size / 2, 4));
  CheckInsertList(ini);
  // Each item value through the decoder on its own.
  for (const IniLine& line : ini.lines) CheckDecoding(line.text, line.text.size() % 5);
  return 0;
}

#ifndef LUNVIK_LIBFUZZER
int main(int argc, char** argv) { return fuzz::ReplayMain(kHarness, argc, argv); }
#endif
