#pragma once
// Flattening: a self-contained QuickTime movie with every stream copied.
#include <string>

#include "pressova/quicktime/service_state.h"

// Writes beside `destination` and renames into it only when the whole file
// was written, so a failure never leaves a partial file nor touches a file
// already there. A movie with a video, sound or text stream that a QuickTime
// movie cannot hold is not flattened (codecErr, the cause naming it).
OSErr FlattenMovie(MovieRecord& movie, bool movieHeaderFirst, const std::string& destination);
