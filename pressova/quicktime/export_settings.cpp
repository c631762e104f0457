// The settings of the export components: one table of fields, read from and
// written into the settings atoms, shown by the dialog, and checked.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "atoms/bytes.h"
#include "pressova/quicktime/codecs.h"
#include "pressova/quicktime/exporters.h"

namespace {

// The two group atom types; fields are matched by group and atom type together, and CodecsOf takes
// the video codec list only for 'vide', the sound list for any other group.
constexpr OSType kVide = FourCharCode("vide");
constexpr OSType kSoun = FourCharCode("soun");

// The frame rate field is held in 16.16, so its range of 1 to 120 frames per second is kFixedOne
// to 120 * kFixedOne, and 15 frames per second is 15 << 16 = 983040.
constexpr uint32_t kFixedOne = 1 << 16;  // 1.0 in 16.16
// The largest picture side the components are set up for.
constexpr uint32_t kMaxSide = 4096;

// The picture sizes that H.263 codes (ITU-T H.263, 5.1.1: sub-QCIF to 16CIF).
constexpr struct {
  uint32_t width, height;
} kH263Sizes[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
// Text for the H.263 fault, written out beside kH263Sizes; a change to the sizes needs the same
// change here.
constexpr const char* kH263SizesText = "128x96, 176x144, 352x288, 704x576, 1408x1152";

// A field of member `member` of the settings' `group` part.
template <auto group, auto member>
SettingField MakeField(OSType groupType, const char (&type)[5], int width, FieldForm form, const char* label,
                       uint32_t low, uint32_t high, bool zeroIsSource) {
  using Value = std::remove_reference_t<decltype(std::declval<ExportSettings&>().*group.*member)>;
  // Neither lambda captures anything, so both convert to the plain function pointers of
  // SettingField. The setter casts back to the member's own type, so for the bool `enabled` any
  // nonzero value is stored as true.
  return {groupType,
          FourCharCode(type),
          width,
          form,
          label,
          low,
          high,
          zeroIsSource,
          [](const ExportSettings& s) { return uint32_t(s.*group.*member); },
          [](ExportSettings& s, uint32_t v) { s.*group.*member = static_cast<Value>(v); }};
}

// The group member and its atom type are fixed here; the remaining arguments pass on to MakeField
// in order: width, form, label, low, high, zeroIsSource.
template <auto member, typename... Rest>
SettingField Video(const char (&type)[5], Rest... rest) {
  return MakeField<&ExportSettings::video, member>(kVide, type, rest...);
}

template <auto member, typename... Rest>
SettingField Sound(const char (&type)[5], Rest... rest) {
  return MakeField<&ExportSettings::sound, member>(kSoun, type, rest...);
}

// The fields, in the order of their atoms: type, width, form, dialog label,
// range, and whether 0 stands for the source's value.
const SettingField kFields[] = {
    Video<&VideoSettings::enabled>("enab", 1, FieldForm::OnOff, "Video", 0u, 1u, false),
    Video<&VideoSettings::codec>("codc", 4, FieldForm::Codec, "Video codec", 0u, 0u, false),
    Video<&VideoSettings::width>("wdth", 2, FieldForm::Number, "Width", 2u, kMaxSide, true),
    Video<&VideoSettings::height>("hght", 2, FieldForm::Number, "Height", 2u, kMaxSide, true),
    Video<&VideoSettings::framesPerSecond>("fps ", 4, FieldForm::FramesPerSecond, "Frames per second",
                                           kFixedOne, 120 * kFixedOne, true),
    Video<&VideoSettings::bitRate>("bitr", 4, FieldForm::Number, "Video bits per second", 1000u, 100000000u,
                                   false),
    Video<&VideoSettings::keyFrameInterval>("keyi", 4, FieldForm::Number, "Key frame every (frames)", 1u,
                                            1000u, false),
    Sound<&SoundSettings::enabled>("enab", 1, FieldForm::OnOff, "Sound", 0u, 1u, false),
    Sound<&SoundSettings::codec>("codc", 4, FieldForm::Codec, "Sound codec", 0u, 0u, false),
    Sound<&SoundSettings::rate>("rate", 4, FieldForm::Number, "Sample rate (Hz)", 1000u, 192000u, true),
    Sound<&SoundSettings::channels>("chan", 2, FieldForm::Number, "Channels", 1u, 8u, true),
    Sound<&SoundSettings::bitRate>("bitr", 4, FieldForm::Number, "Sound bits per second", 0u, 10000000u,
                                   false),
};

// Both group and type must match, because 'enab', 'codc' and 'bitr' appear in both the video and
// the sound group.
const SettingField& Field(OSType group, const char (&type)[5]) {
  for (const SettingField& f : kFields)
    if (f.group == group && f.type == FourCharCode(type)) return f;
  return kFields[0];  // not reached: every caller names a field of the table
}

// Drops only trailing blanks, so the atom 'fps ' is named "vide/fps".
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string FixedText(uint32_t value16_16) {
  char buffer[32];
  // Whole frame rates print without a fraction: 15 << 16 gives "15", while 0x18000 gives "1.500".
  if (value16_16 % kFixedOne == 0)
    std::snprintf(buffer, sizeof buffer, "%u", value16_16 >> 16);
  else
    std::snprintf(buffer, sizeof buffer, "%.3f", value16_16 / double(kFixedOne));
  return buffer;
}

// "vide/wdth 5000" as a fault names a field and its value.
std::string Named(const SettingField& field, uint32_t value) {
  // Codec values are named by their four characters, frame rates as a number with the raw 16.16
  // value beside it, and every other form as a decimal number.
  std::string text = FieldName(field) + " ";
  switch (field.form) {
    case FieldForm::Codec:
      return text + Trimmed(CodeToText(value));
    case FieldForm::FramesPerSecond: {
      // The 16.16 number too: a wild one shows rounded.
      char exact[16];
      // " (0x%08X)" needs 13 characters and the terminating null, which fits the 16-byte buffer.
      std::snprintf(exact, sizeof exact, " (0x%08X)", value);
      return text + FixedText(value) + exact;
    }
    default:
      return text + std::to_string(value);
  }
}

std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  // An empty list gives an empty string, so a kind with no available codec is described as taking
  // nothing.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Only codecs that CodecAvailable accepts are named, so the choices listed are the same ones
// FieldFault accepts.
std::vector<std::string> AvailableCodecs(const std::vector<OSType>& codecs) {
  std::vector<std::string> names;
  for (OSType codec : codecs)
    if (CodecAvailable(codec)) names.push_back(CodeToText(codec));
  return names;
}

const std::vector<OSType>& CodecsOf(const ExporterKind& kind, const SettingField& field) {
  return field.group == kVide ? kind.videoCodecs : kind.soundCodecs;
}

// A 0 in only one side, such as 0 by 144, matches no pair and is refused.
bool IsH263Size(uint32_t width, uint32_t height) {
  if (width == 0 && height == 0) return true;  // the picture's own size, checked by the encoder
  return std::any_of(std::begin(kH263Sizes), std::end(kH263Sizes),
                     [&](const auto& size) { return size.width == width && size.height == height; });
}

// These checks combine values and run only after every field has passed FieldFault. A sound-only
// kind, disabled video or copied video skips all of them. A width or height of 0 passes the even
// test, since 0 % 2 is 0.
std::string VideoFault(const ExporterKind& kind, const ExportSettings& s) {
  const VideoSettings& v = s.video;
  if (!kind.hasVideo || !v.enabled || v.codec == kCopy) return "";
  const SettingField& width = Field(kVide, "wdth");
  const SettingField& height = Field(kVide, "hght");
  // Pictures are coded as 4:2:0, two pixels to a chroma sample each way.
  if (v.width % 2) return Named(width, v.width) + ": the coded picture's width is even";
  if (v.height % 2) return Named(height, v.height) + ": the coded picture's height is even";
  if (v.codec == kH263 && !IsH263Size(v.width, v.height))
    return Named(width, v.width) + ", " + Named(height, v.height) + ": H.263 codes only " + kH263SizesText;
  return "";
}

// Takes no kind, because FieldsOf includes the sound fields for every kind.
std::string SoundFault(const ExportSettings& s) {
  const SoundSettings& a = s.sound;
  if (!a.enabled || a.codec == kCopy) return "";
  const SettingField& rate = Field(kSoun, "rate");
  const SettingField& channels = Field(kSoun, "chan");
  // AMR-NB is checked against its fixed parameters before any encoder is looked up. Rate, channels
  // and bit rate are tested in that order, so a fault names only the first field that is wrong.
  if (a.codec == kSamr) {
    if (a.rate != kAmrRate) return Named(rate, a.rate) + ": AMR-NB (samr) codes 8000 Hz only";
    if (a.channels != 1) return Named(channels, a.channels) + ": AMR-NB (samr) codes 1 channel only";
    if (std::find(std::begin(kAmrBitRates), std::end(kAmrBitRates), a.bitRate) == std::end(kAmrBitRates))
      return Named(Field(kSoun, "bitr"), a.bitRate) +
             ": AMR-NB (samr) codes 4750, 5150, 5900, 6700, 7400, 7950, 10200 or 12200 bit/s only";
    return "";
  }
  // The sample rates the encoder codes, where it names them (the source's
  // own rate, 0, is taken as near as the encoder allows).
  const AVCodec* encoder = avcodec_find_encoder(EncoderCodecId(a.codec));
  // No fault comes from here when the rate is the source's, when the encoder is not found, or when
  // it names no rates.
  if (a.rate == 0 || !encoder || !encoder->supported_samplerates) return "";
  std::vector<std::string> rates;
  // The encoder's list ends with 0. The loop returns as soon as the rate is found; otherwise it
  // gathers every rate. For example, 22050 against an encoder listing 44100 and 48000 gives "...
  // takes 0 (the source's) or 44100, 48000".
  for (const int* r = encoder->supported_samplerates; *r; ++r) {
    if (uint32_t(*r) == a.rate) return "";
    rates.push_back(std::to_string(*r));
  }
  return Named(rate, a.rate) + ": the " + Trimmed(CodeToText(a.codec)) +
         " encoder takes 0 (the source's) or " + Listed(rates);
}

// Walks the children of `parent` from the first (child 0) and returns the first whose type
// matches, ignoring atom IDs. It returns 0 when none matches or the walk stops with an error.
QTAtom FindChild(QTAtomContainer container, QTAtom parent, OSType type) {
  QTAtom child = 0;
  while (QTNextChildAnyType(container, parent, child, &child) == noErr && child != 0) {
    QTAtomType childType = 0;
    QTGetAtomTypeAndID(container, child, &childType, nullptr);
    if (childType == type) return child;
  }
  return 0;
}

// Any width other than 1 or 2 reads 32 bits; the caller has already checked that the atom's size
// equals the field's width.
uint32_t ReadNumber(const char* data, int width) {
  if (width == 1) return uint8_t(data[0]);
  if (width == 2) return ReadU16BE(data, 0);
  return ReadU32BE(data, 0);
}

ByteString NumberBytes(uint32_t value, int width) {
  // Only the low byte of the value is kept, which holds the 0 or 1 of the on/off fields.
  if (width == 1) return ByteString(1, char(value));
  if (width == 2) return U16BEBytes(value);
  return U32BEBytes(value);
}

}  // namespace

// Keeps kFields' order, with all video fields before all sound fields. SettingsToContainer depends
// on that order to open each group atom only once.
std::vector<const SettingField*> FieldsOf(const ExporterKind& kind) {
  std::vector<const SettingField*> fields;
  for (const SettingField& f : kFields)
    if (f.group == kSoun || kind.hasVideo) fields.push_back(&f);
  return fields;
}

std::string FieldName(const SettingField& field) {
  return CodeToText(field.group) + "/" + Trimmed(CodeToText(field.type));
}

// 0 reads "source" only where zeroIsSource is set; the bit-rate fields do not set it, so 0 shows
// as "0".
std::string FieldValueText(const SettingField& field, uint32_t value) {
  switch (field.form) {
    case FieldForm::OnOff:
      return value ? "on" : "off";
    case FieldForm::Codec:
      return CodeToText(value);
    case FieldForm::FramesPerSecond:
      return value == 0 && field.zeroIsSource ? "source" : FixedText(value);
    case FieldForm::Number:
      return value == 0 && field.zeroIsSource ? "source" : std::to_string(value);
  }
  return "";
}

std::string FieldTakes(const ExporterKind& kind, const SettingField& field) {
  switch (field.form) {
    case FieldForm::OnOff:
      return "0 (off) or 1 (on)";
    case FieldForm::Codec:
      return Listed(AvailableCodecs(CodecsOf(kind, field)));
    default: {
      // The bounds go through FieldValueText, so the frame rate reads "1 to 120" rather than the
      // raw 16.16 numbers.
      std::string range = FieldValueText(field, field.low) + " to " + FieldValueText(field, field.high);
      return field.zeroIsSource ? "0 (the source's) or " + range : range;
    }
  }
}

std::string FieldFault(const ExporterKind& kind, const SettingField& field, uint32_t value) {
  bool taken = false;
  // Codec fields have no range (low and high are both 0); they are taken only when the value is in
  // the kind's list and CodecAvailable accepts it.
  if (field.form == FieldForm::Codec) {
    const auto& codecs = CodecsOf(kind, field);
    taken = std::find(codecs.begin(), codecs.end(), value) != codecs.end() && CodecAvailable(value);
  } else {
    taken = (value == 0 && field.zeroIsSource) || (value >= field.low && value <= field.high);
  }
  if (taken) return "";
  // A codec fault names the component, because the component's list decides what the field takes.
  if (field.form == FieldForm::Codec)
    return Named(field, value) + ": the " + kind.name + " component takes " + FieldTakes(kind, field);
  return Named(field, value) + ": the field takes " + FieldTakes(kind, field);
}

std::string SettingsFault(const ExporterKind& kind, const ExportSettings& settings) {
  // Field checks come first, so VideoFault and SoundFault see only values within each field's
  // range. The first fault ends the search, so only one fault is reported.
  for (const SettingField* field : FieldsOf(kind)) {
    std::string fault = FieldFault(kind, *field, field->get(settings));
    if (!fault.empty()) return fault;
  }
  std::string fault = VideoFault(kind, settings);
  return fault.empty() ? SoundFault(settings) : fault;
}

std::string SettingsFromContainer(const ExporterKind& kind, QTAtomContainer container,
                                  ExportSettings& settings) {
  // Work is done in a copy that starts from the kind's defaults; `settings` is assigned only after
  // every atom has been read and the whole set passes SettingsFault.
  ExportSettings read = kind.defaults;
  for (const SettingField* field : FieldsOf(kind)) {
    // Groups are looked for only at the top level; a missing group leaves all of its fields at
    // their defaults.
    QTAtom group = FindChild(container, kParentAtomIsContainer, field->group);
    QTAtom atom = group ? FindChild(container, group, field->type) : 0;
    if (!atom) continue;
    int32_t size = 0;
    char* data = nullptr;
    // `size` and `data` stay 0 and null unless the call fills them, so a failed read ends in the
    // width fault below.
    QTGetAtomDataPtr(container, atom, &size, &data);
    if (size != field->width || !data)
      return FieldName(*field) + ": " + std::to_string(size) + " bytes where the field has " +
             std::to_string(field->width);
    uint32_t value = ReadNumber(data, field->width);
    // Each value is checked on its own before it is stored, so the fault names the atom exactly as
    // it was read.
    std::string fault = FieldFault(kind, *field, value);
    if (!fault.empty()) return fault;
    field->set(read, value);
  }
  std::string fault = SettingsFault(kind, read);
  if (fault.empty()) settings = read;
  return fault;
}

// Appends to the container as given: a new group atom with ID 1 each time the group changes, then
// each field's atom beneath it.
void SettingsToContainer(const ExporterKind& kind, const ExportSettings& settings,
                         QTAtomContainer container) {
  QTAtom group = 0;
  OSType groupType = 0;
  for (const SettingField* field : FieldsOf(kind)) {
    if (field->group != groupType) {
      groupType = field->group;
      QTInsertChild(container, kParentAtomIsContainer, groupType, 1, 0, 0, nullptr, &group);
    }
    // Each value is written at its field's width, the same width SettingsFromContainer requires
    // when it reads the atom back.
    ByteString bytes = NumberBytes(field->get(settings), field->width);
    QTInsertChild(container, group, field->type, 1, 0, int32_t(bytes.size()), bytes.data(), nullptr);
  }
}
