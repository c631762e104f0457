// The text dialogs of the export components: on the controlling terminal, or
// on standard input and standard error when the process has none. The end of
// the input counts as cancelling, so a run without a user never waits.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pressova/quicktime/dialogs.h"
#include "pressova/quicktime/service_state.h"

namespace {

// The streams of one dialog; terminal is true only when both were opened here on the controlling
// terminal and must be closed.
struct DialogIo {
  FILE* in = stdin;
  FILE* out = stderr;
  bool terminal = false;
};

DialogIo OpenDialogIo() {
  DialogIo io;
  // If there is no controlling terminal, the defaults (standard input and standard error) stay in
  // use.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return io;
  // A second descriptor lets each FILE close its own; on any failure every descriptor opened here
  // is closed and the defaults are returned.
  int outFd = ::dup(fd);
  FILE* in = ::fdopen(fd, "r");
  FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  if (!in || !out) {
    if (in)
      std::fclose(in);
    else
      ::close(fd);
    if (out)
      std::fclose(out);
    else if (outFd >= 0)
      ::close(outFd);
    return io;
  }
  io.in = in;
  io.out = out;
  io.terminal = true;
  return io;
}

void CloseDialogIo(DialogIo& io) {
  // Standard input and standard error are never closed; only streams opened in OpenDialogIo are.
  if (!io.terminal) return;
  std::fclose(io.in);
  std::fclose(io.out);
  io = DialogIo{};
}

void Say(DialogIo& io, const std::string& text) {
  std::fputs(text.c_str(), io.out);
  // Flushed so the prompt is shown before the read blocks.
  std::fflush(io.out);
}

// One line without its line end; false at the end of the input.
bool AskLine(DialogIo& io, const std::string& prompt, std::string& line) {
  Say(io, prompt);
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(io.in)) != EOF) {
    // any tells an empty line (just a line end) from the end of input; a last line without a line
    // end still counts as a line.
    any = true;
    if (c == '\n') break;
    line.push_back(char(c));
  }
  if (!any) {
    Say(io, "\n");
    return false;
  }
  // Drops the carriage return of a CRLF line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

std::string Trimmed(const std::string& text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

// Only the single letter cancels; "quit" is read as a value.
bool IsCancel(const std::string& answer) { return answer == "q" || answer == "Q"; }

// The settings lines, numbered from 1, in the order of the settings atoms.
void ShowSettings(DialogIo& io, const ExporterKind& kind, const ExportSettings& settings) {
  Say(io, std::string(kind.name) + " export settings (" + CodeToText(kind.subtype) + ")\n");
  auto fields = FieldsOf(kind);
  for (size_t i = 0; i < fields.size(); ++i) {
    const SettingField& field = *fields[i];
    std::string value = FieldValueText(field, field.get(settings));
    // A codec field also shows the codes the component takes.
    if (field.form == FieldForm::Codec) value += "   (" + FieldTakes(kind, field) + ")";
    char buffer[160];
    // Lines longer than the buffer are cut short by snprintf.
    std::snprintf(buffer, sizeof buffer, "%4zu  %-26s%s\n", i + 1, field.label, value.c_str());
    Say(io, buffer);
  }
  Say(io,
      "Width, height, frame rate, sample rate and channels of 0 keep the source's; AMR-NB (samr) takes "
      "8000 Hz, 1 channel and one of its eight bit rates.\n");
}

bool ParseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& value) {
  // At most 10 digits keeps v within uint64_t; "4294967296" parses and is then refused against a
  // high of UINT32_MAX.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    // No sign, space or other character is taken.
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < low || v > high) return false;
  value = uint32_t(v);
  return true;
}

// The value typed for a field, in the field's own form; false when the text
// is none (whether the field takes the value is asked after).
bool ParseValue(const SettingField& field, const std::string& text, uint32_t& value) {
  switch (field.form) {
    case FieldForm::OnOff:
      if (text == "on" || text == "1" || text == "yes")
        value = 1;
      else if (text == "off" || text == "0" || text == "no")
        value = 0;
      else
        return false;
      return true;
    case FieldForm::Codec:
      // Any code of 1 to 4 characters parses; FieldFault decides later whether the component takes
      // it.
      if (text.empty() || text.size() > 4) return false;
      value = CodeOfText(text);
      return true;
    case FieldForm::Number:
      return ParseNumber(text, 0, UINT32_MAX, value);
    case FieldForm::FramesPerSecond: {
      char* end = nullptr;
      // The *end test refuses trailing text, and a NaN fails the range comparison.
      double v = std::strtod(text.c_str(), &end);
      // Beyond 65535 the 16.16 number cannot hold it.
      if (text.empty() || *end != '\0' || !(v >= 0 && v < 65536)) return false;
      // To 16.16: 29.97 gives lround(1964113.92) = 1964114.
      value = uint32_t(std::lround(v * 65536.0));
      return true;
    }
  }
  return false;
}

// Applies `text` to the field; the refusal, naming what the field takes,
// otherwise empty.
std::string ChangeSetting(const ExporterKind& kind, const SettingField& field, ExportSettings& s,
                          const std::string& text) {
  uint32_t value = 0;
  if (!ParseValue(field, text, value)) return text + ": " + field.label + " takes " + FieldTakes(kind, field);
  std::string fault = FieldFault(kind, field, value);
  // The value is stored only when FieldFault finds nothing wrong with it.
  if (fault.empty()) field.set(s, value);
  return fault;
}

bool SettingsDialogOn(DialogIo& io, const ExporterKind& kind, ExportSettings& settings) {
  // Edits go to a copy, so a cancel leaves the caller's settings as they were.
  ExportSettings edited = settings;
  auto fields = FieldsOf(kind);
  ShowSettings(io, kind, edited);
  for (;;) {
    std::string line;
    if (!AskLine(io, "Number and new value to change a setting, empty line to accept, q to cancel: ", line))
      return false;
    line = Trimmed(line);
    if (line.empty()) {
      // Only settings the component can export with are accepted.
      std::string fault = SettingsFault(kind, edited);
      if (fault.empty()) break;
      Say(io, "Not accepted: " + fault + "\n");
      continue;
    }
    if (IsCancel(line)) return false;
    size_t space = line.find_first_of(" \t");
    // "3 128000" gives number 3 and value 128000; "3" alone asks for the value on a line of its
    // own.
    std::string numberText = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : Trimmed(line.substr(space));
    uint32_t number = 0;
    // Numbers count from 1, as ShowSettings lists them.
    if (!ParseNumber(numberText, 1, uint32_t(fields.size()), number)) {
      Say(io, "No setting has that number.\n");
      continue;
    }
    if (value.empty()) {
      if (!AskLine(io, "New value: ", value)) return false;
      value = Trimmed(value);
      if (IsCancel(value)) return false;
    }
    std::string refusal = ChangeSetting(kind, *fields[number - 1], edited, value);
    if (!refusal.empty()) {
      Say(io, "Not accepted: " + refusal + "\n");
      continue;
    }
    // The list is shown again after each accepted change.
    ShowSettings(io, kind, edited);
  }
  settings = edited;
  return true;
}

std::string WithExtension(const std::string& path, const char* extension) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // For "dir.v/movie" the only dot is in the folder, so the extension is appended to the whole
  // path; for "a.mov" the text from the dot on is replaced.
  if (dot == std::string::npos || dot <= nameStart) return path + extension;
  return path.substr(0, dot) + extension;
}

bool NamesTheMovie(const std::string& destination, const std::string& moviePath) {
  // Equal text, or SameFile reporting that the two paths are one file, both count.
  return destination == moviePath || SameFile(destination, moviePath);
}

}  // namespace

bool RunSettingsDialog(const ExporterKind& kind, ExportSettings& settings) {
  DialogIo io = OpenDialogIo();
  bool accepted = SettingsDialogOn(io, kind, settings);
  CloseDialogIo(io);
  return accepted;
}

bool RunExportDialog(const std::string& moviePath, const ExporterKind*& kind, ExportSettings& settings,
                     std::string& destination) {
  DialogIo io = OpenDialogIo();
  // Formats are listed in the order of the service's components, numbered from 1.
  const auto& components = Service().components;
  bool accepted = false;
  kind = nullptr;
  Say(io, "Export " + moviePath + "\n");
  for (size_t i = 0; i < components.size(); ++i) {
    char buffer[120];
    std::snprintf(buffer, sizeof buffer, "%4zu  %s (%s)\n", i + 1, components[i].kind->name,
                  CodeToText(components[i].kind->subtype).c_str());
    Say(io, buffer);
  }
  std::string line;
  while (!kind) {
    // With no components, or at the end of input, kind stays null and nothing is accepted.
    if (components.empty() || !AskLine(io, "Number of the format, q to cancel: ", line)) break;
    line = Trimmed(line);
    if (IsCancel(line)) break;
    uint32_t number = 0;
    if (ParseNumber(line, 1, uint32_t(components.size()), number))
      kind = components[number - 1].kind;
    else
      Say(io, "No format has that number.\n");
  }
  if (kind) {
    // The settings dialog starts from the component's defaults, not from what the caller passed.
    settings = kind->defaults;
    if (SettingsDialogOn(io, *kind, settings)) {
      std::string proposed = WithExtension(moviePath, kind->extension);
      for (;;) {
        if (!AskLine(io, "Save as [" + proposed + "] (q to cancel): ", line)) break;
        line = Trimmed(line);
        if (IsCancel(line)) break;
        // An empty answer takes the proposed name.
        std::string chosen = line.empty() ? proposed : line;
        if (NamesTheMovie(chosen, moviePath)) {
          Say(io, "That is the movie being exported; choose another file.\n");
          continue;
        }
        destination = chosen;
        accepted = true;
        break;
      }
    }
  }
  CloseDialogIo(io);
  return accepted;
}
