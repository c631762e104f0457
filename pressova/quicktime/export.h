#pragma once
// Export through a component.
#include <string>

#include "pressova/quicktime/exporters.h"
#include "pressova/quicktime/service_state.h"

// Writes the movie's first video and first sound stream as `kind` does with
// `settings`; settings the component cannot export with are refused
// (paramErr). Writes beside `destination` and renames into it only when the
// whole file was written, so a failure never leaves a partial file nor
// touches a file already there.
OSErr ExportMovie(MovieRecord& movie, const ExporterKind& kind, const ExportSettings& settings,
                  const std::string& destination);
