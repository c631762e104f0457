// Four-character codes as text.
#include "pressova/quicktime/quicktime.h"

std::string CodeToText(OSType code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

OSType CodeOfText(const std::string& text) {
  std::string padded = (text + "    ").substr(0, 4);
  OSType code = 0;
  for (char c : padded) code = (code << 8) | uint8_t(c);
  return code;
}
