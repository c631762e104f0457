#pragma once
// The background writer: the one thread of the file calls, which writes a
// full batch of gathered parts while the walk gathers the next. For
// platform/ sources only.
#include "platform/held_files.h"

namespace held_files {

void WaitForWriter();
void FlushInBackground(HeldFile& f);

}  // namespace held_files
