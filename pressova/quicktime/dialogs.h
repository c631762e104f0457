#pragma once
// The text dialogs of the export components. Each returns false when the
// user cancelled (or the input ended).
#include <string>

#include "pressova/quicktime/exporters.h"

// Accepts only settings the component can export with.
bool RunSettingsDialog(const ExporterKind& kind, ExportSettings& settings);
// Lets the user pick an available exporter, its settings and the
// destination; a destination naming the movie itself is refused.
bool RunExportDialog(const std::string& moviePath, const ExporterKind*& kind, ExportSettings& settings,
                     std::string& destination);
