#pragma once
// FFmpeg's own error messages, kept instead of printed: the last one says
// why a muxer or an encoder refused, for the cause of a failure.
#include <string>

// Routes FFmpeg's messages here; nothing of them is printed.
void KeepLibraryMessages();
// Drops what was kept, before a step whose refusal is to be explained.
void ForgetLibraryMessages();
// The last error message since then, as one line of printable ASCII; empty
// when there was none.
std::string LastLibraryMessage();
