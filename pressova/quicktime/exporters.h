#pragma once
// The movie export components: their kinds and their settings, with the one
// table of settings fields that the settings atoms (both ways), the dialog
// and the checks of the settings all follow.
//
// Settings container: a 'vide' atom with the children 'enab' (1 byte),
// 'codc' (four characters), 'wdth' and 'hght' (16-bit), 'fps ' (16.16),
// 'bitr' (bits per second) and 'keyi' (frames), and a 'soun' atom with
// 'enab', 'codc', 'rate' (Hz), 'chan' (16-bit) and 'bitr'. Numbers are
// big-endian. Unknown atoms are ignored and missing ones take the
// component's defaults; a known atom of another width, or one whose value
// the component cannot export with, is refused, never replaced.
#include <cstdint>
#include <string>
#include <vector>

#include "pressova/quicktime/quicktime.h"

struct VideoSettings {
  bool enabled = true;
  OSType codec = 0;    // 'mp4v', 'h263', 'avc1' or 'copy'
  uint32_t width = 0;  // 0: the width of the picture as shown
  uint32_t height = 0;
  uint32_t framesPerSecond = 0;   // 16.16 fixed point; 0: the source's
  uint32_t bitRate = 0;           // bits per second
  uint32_t keyFrameInterval = 0;  // frames
};

struct SoundSettings {
  bool enabled = true;
  OSType codec = 0;       // 'mp4a', 'samr', 'lpcm' or 'copy'
  uint32_t rate = 0;      // Hz; 0: the source's
  uint32_t channels = 0;  // 0: the source's
  uint32_t bitRate = 0;
};

struct ExportSettings {
  VideoSettings video;
  SoundSettings sound;
};

// One kind of movie export component.
struct ExporterKind {
  OSType subtype;
  const char* name;       // shown in the dialogs and in causes ("the 3GPP file")
  const char* extension;  // with the dot
  const char* muxer;      // libavformat's name
  bool hasVideo;          // WAVE writes sound only
  // H.264 for handsets: Constrained Baseline at the lowest level that holds
  // the picture size, frame rate and bit rate (3GPP handsets decode no more).
  bool handsetH264;
  std::vector<OSType> videoCodecs;  // allowed values of vide/codc
  std::vector<OSType> soundCodecs;  // allowed values of soun/codc
  ExportSettings defaults;
};

// The kinds in the order the component list shows them, available or not.
const std::vector<ExporterKind>& ExporterKinds();
// True when the linked FFmpeg has the muxer and the default encoders.
bool ExporterAvailable(const ExporterKind& kind);

// How the dialog shows a field and reads a new value for it.
enum class FieldForm { OnOff, Codec, Number, FramesPerSecond };

// One setting: its atom, the dialog's line for it, and the values it takes
// (for numbers low to high, and 0 for the source's where `zeroIsSource`).
struct SettingField {
  OSType group;  // 'vide' or 'soun'
  OSType type;   // the atom inside the group
  int width;     // bytes of the atom's data
  FieldForm form;
  const char* label;
  uint32_t low;
  uint32_t high;
  bool zeroIsSource;
  uint32_t (*get)(const ExportSettings&);
  void (*set)(ExportSettings&, uint32_t);
};

// The fields `kind` has, in the order of their atoms (a sound-only component
// has no video fields).
std::vector<const SettingField*> FieldsOf(const ExporterKind& kind);
// "vide/wdth": the group and the atom, blanks at the end left off.
std::string FieldName(const SettingField& field);
// The value as the dialog shows it ("on", "mp4v", "source", "29.970").
std::string FieldValueText(const SettingField& field, uint32_t value);
// What the field takes, as a clause: "0 (the source's) or 2 to 4096".
std::string FieldTakes(const ExporterKind& kind, const SettingField& field);
// Empty when the field takes `value`; otherwise the fault, naming the field
// and what it takes: "vide/wdth 5000: the field takes 0 (the source's) or 2
// to 4096".
std::string FieldFault(const ExporterKind& kind, const SettingField& field, uint32_t value);
// Empty when the component can export with `settings`: every field takes its
// value and the values go together (even picture sides, an H.263 picture
// size, a sample rate the sound encoder codes, AMR-NB's 8000 Hz mono at one
// of its bit rates). Otherwise the first fault, naming the fields.
std::string SettingsFault(const ExporterKind& kind, const ExportSettings& settings);

// Reads the settings atoms into `settings` (missing ones take the
// component's defaults). Returns the fault and leaves `settings` as it was
// when an atom has another width than its field or the settings are ones
// the component cannot export with.
std::string SettingsFromContainer(const ExporterKind& kind, QTAtomContainer container,
                                  ExportSettings& settings);
void SettingsToContainer(const ExporterKind& kind, const ExportSettings& settings, QTAtomContainer container);
