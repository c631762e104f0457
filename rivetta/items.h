#pragma once
// Item lists of the settings file: [DeleteAtom] and [InsertAtom], with the
// "%XX" escapes and the "<%UUID%>" and "<%TIMESTAMP%>" placeholders.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "atoms/bytes.h"
#include "platform/ini.h"
#include "rivetta/state.h"

// The byte string a value with %XX escapes stands for.
ByteString DecodeValue(const ByteString& text);
// The first n decoded bytes; the text loses the characters they came from.
ByteString TakeDecoded(ByteString& text, size_t n);
// DeleteList from [DeleteAtom], then "mfra" (Build_mfra) and "edts" (Build_edts).
void BuildDeleteList(const IniFile& settings);
// InsertList from [InsertAtom], placeholders replaced with Settings.UUID and
// TimestampEscaped.
void BuildInsertList(const IniFile& settings);
// True when the type is in DeleteList (letter case ignored, equal lengths).
// The entries are looked up in a set made from DeleteList when it was last
// built or cleared (BuildDeleteList and ResetRunState are what change it).
bool InDeleteList(const ByteString& type);

// The items of a list grouped by where they go: for a path ("\moov\udta\")
// and an end (AtEnd), the indexes of its items in list order. It describes
// the list as it was when made.
class InsertPlaces {
 public:
  explicit InsertPlaces(const std::vector<TInsertItem>& items);
  const std::vector<size_t>& At(const ByteString& path, bool atEnd) const;

 private:
  std::unordered_map<ByteString, std::vector<size_t>> head_, tail_;
};
