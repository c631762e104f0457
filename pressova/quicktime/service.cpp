// Starting and stopping the service, movie files and movies, and the movie
// export components.
#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
}

#include "platform/temporary_files.h"
#include "pressova/quicktime/dialogs.h"
#include "pressova/quicktime/export.h"
#include "pressova/quicktime/flatten.h"
#include "pressova/quicktime/library_messages.h"
#include "pressova/quicktime/movie_input.h"
#include "pressova/quicktime/service_state.h"

namespace {

// Seconds from 1904-01-01, the movie time's start, to 1970-01-01.
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;

// Closes the file and empties its slot only once its reference is closed and no movie counts on
// it. The slot is reset, not erased, so later files keep refNum = slot + 1; an index out of range
// or an already emptied slot is ignored.
void ReleaseFileIfUnused(int index) {
  auto& files = Service().files;
  if (index < 0 || size_t(index) >= files.size() || !files[size_t(index)]) return;
  MovieFileRecord& record = *files[size_t(index)];
  if (record.referenceOpen || record.movies > 0) return;
  CloseFile(record.file);
  files[size_t(index)].reset();
}

// Closes the input, then gives back the movie's hold on its file, which closes the file if its
// reference was already closed. Setting fileIndex to -1 keeps a second call on the same record
// from decrementing again.
void CloseMovieRecord(MovieRecord& movie) {
  CloseMovieInput(movie);
  auto& files = Service().files;
  if (movie.fileIndex >= 0 && size_t(movie.fileIndex) < files.size() && files[size_t(movie.fileIndex)]) {
    files[size_t(movie.fileIndex)]->movies--;
    ReleaseFileIfUnused(movie.fileIndex);
  }
  movie.fileIndex = -1;
}

// Releases everything the span made, in the order that nothing dangles.
void ReleaseEverything() {
  ServiceState& state = Service();
  // Movies go first: closing one decrements, and may release, a file record that must still be in
  // `files`.
  for (auto& movie : state.movies) CloseMovieRecord(*movie);
  state.movies.clear();
  for (auto& file : state.files)
    if (file) CloseFile(file->file);
  state.files.clear();
  state.instances.clear();
  state.containers.clear();
  state.components.clear();
}

// refNum n names slot n - 1, so 0 and negatives are refused. An emptied slot, or one whose
// reference was closed while a movie still holds the file, gives null, so a closed refNum cannot
// be used again.
MovieFileRecord* FileOfReference(int16_t refNum) {
  auto& files = Service().files;
  if (refNum < 1 || size_t(refNum) > files.size()) return nullptr;
  MovieFileRecord* record = files[size_t(refNum) - 1].get();
  return record && record->referenceOpen ? record : nullptr;
}

// Zero in the looked-for type or subtype matches anything: {0, 0} matches every kind,
// {MovieExportType, 'WAVE'} only the kind with subtype 'WAVE', and any other nonzero type matches
// none.
bool Matches(const ComponentDescription& looking, const ExporterKind& kind) {
  if (looking.componentType != 0 && looking.componentType != MovieExportType) return false;
  return looking.componentSubType == 0 || looking.componentSubType == kind.subtype;
}

}  // namespace

OSErr InitializeQTML(int32_t) {
  Service().initialized = true;
  return noErr;
}

OSErr EnterMovies() {
  ServiceState& state = Service();
  if (!state.initialized) return qtmlUninitialized;
  // A second call keeps the component list and the stored error as they are.
  if (state.entered) return noErr;
  // FFmpeg's messages are kept for the causes of failures, never printed.
  av_log_set_level(AV_LOG_QUIET);
  KeepLibraryMessages();
  state.entered = true;
  state.moviesError = noErr;
  // The list is rebuilt on each entry from ExporterKinds(), keeping its order but only the kinds
  // ExporterAvailable accepts.
  state.components.clear();
  for (const ExporterKind& kind : ExporterKinds())
    if (ExporterAvailable(kind)) state.components.push_back({&kind});
  return noErr;
}

// Releases movies, files, instances, containers and components but leaves QTML initialized, so
// EnterMovies may start another span.
void ExitMovies() {
  if (!Service().entered) return;
  ReleaseEverything();
  Service().entered = false;
}

void TerminateQTML() {
  ExitMovies();
  Service().initialized = false;
}

OSErr GetMoviesError() { return ServiceRunning() ? Service().moviesError : qtmlUninitialized; }

std::string GetMoviesErrorCause() { return ServiceRunning() ? Service().cause : ""; }

uint32_t GetMovieCreationTime(Movie movie) {
  if (!MovieAlive(movie)) return 0;
  const AVDictionaryEntry* entry = av_dict_get(movie->format->metadata, "creation_time", nullptr, 0);
  int64_t microseconds = 0;
  if (!entry || av_parse_time(&microseconds, entry->value, 0) < 0) return 0;
  // creation_time is parsed as a date in microseconds since 1970 and moved to seconds since 1904:
  // 1970-01-01T00:00:10 gives 10000000 µs, 10 s, then 2082844810. Missing or unreadable metadata,
  // or a result outside 1 to UINT32_MAX, gives 0.
  int64_t seconds = microseconds / 1000000 + kSecondsFrom1904To1970;
  return seconds > 0 && seconds <= int64_t(UINT32_MAX) ? uint32_t(seconds) : 0;
}

OSErr NativePathNameToFSSpec(const char* path, FSSpec* spec, int32_t) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!path || !spec) return paramErr;
  spec->path = path;
  return FileExists(spec->path) ? noErr : fnfErr;
}

OSErr OpenMovieFile(const FSSpec* spec, int16_t* refNum, int8_t) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!spec || !refNum) return paramErr;
  *refNum = 0;
  // Only a regular file holds a movie to open: a FIFO or a device (reading
  // either could wait for ever) is a missing file.
  if (!IsRegularFile(spec->path)) return fnfErr;
  // Each failure from here on leaves *refNum at the 0 set above, a value FileOfReference refuses.
  auto record = std::make_unique<MovieFileRecord>();
  record->file = OpenForReadingUnmapped(spec->path);
  if (!IsOpen(record->file)) return ioErr;
  record->path = spec->path;
  record->referenceOpen = true;
  auto& files = Service().files;
  // refNum is an int16_t counting slots from 1, so 0x7FFF slots is the most it can name; emptied
  // slots are not reused within a span, so every open counts. The file just opened is closed
  // before refusing.
  if (files.size() >= 0x7FFF) {
    CloseFile(record->file);
    return paramErr;
  }
  files.push_back(std::move(record));
  *refNum = int16_t(files.size());
  return noErr;
}

OSErr CloseMovieFile(int16_t refNum) {
  if (!ServiceRunning()) return qtmlUninitialized;
  MovieFileRecord* record = FileOfReference(refNum);
  if (!record) return paramErr;
  // Only the reference ends here; the file stays open while movies made from it are alive, and the
  // last of them closes it.
  record->referenceOpen = false;
  ReleaseFileIfUnused(refNum - 1);
  return noErr;
}

OSErr NewMovieFromFile(Movie* movie, int16_t refNum, int16_t*, unsigned char*, int16_t newMovieFlags,
                       Boolean* dataRefWasChanged) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!movie) return paramErr;
  *movie = nullptr;
  if (dataRefWasChanged) *dataRefWasChanged = false;
  MovieFileRecord* file = FileOfReference(refNum);
  if (!file) return paramErr;

  auto record = std::make_unique<MovieRecord>();
  record->path = file->path;
  record->active = (newMovieFlags & newMovieActive) != 0;
  record->fileIndex = refNum - 1;
  // The count is raised before the input is opened so that, on failure, CloseMovieRecord's
  // decrement balances it and releases the file if its reference is already closed.
  file->movies++;
  OSErr err = OpenMovieInput(*record, *file);
  if (err != noErr) {
    CloseMovieRecord(*record);
    return err;
  }
  *movie = record.get();
  // The service owns the record; the caller's Movie is its raw address, checked later by
  // MovieAlive.
  Service().movies.push_back(std::move(record));
  return noErr;
}

void SetMovieActive(Movie movie, Boolean active) {
  if (MovieAlive(movie)) movie->active = active;
}

OSErr ConvertMovieToFile(Movie movie, Track, FSSpec* outputFile, OSType, OSType, ScriptCode, int16_t*,
                         int32_t flags, ComponentInstance exporter) {
  if (!ServiceRunning()) return qtmlUninitialized;
  // Cleared first so GetMoviesErrorCause tells only what this call met.
  ForgetCause();
  if (!MovieAlive(movie) || !outputFile) return paramErr;
  if (exporter) {
    if (!InstanceAlive(exporter)) return paramErr;
    // Settings refused earlier block every export with this instance, and the call fails with the
    // reason kept then.
    if (!exporter->refusedSettings.empty()) return FailWith(paramErr, exporter->refusedSettings);
    return ExportMovie(*movie, *exporter->kind, exporter->settings, outputFile->path);
  }
  if (flags & showUserSettingsDialog) {
    const ExporterKind* kind = nullptr;
    ExportSettings settings;
    std::string destination;
    // The dialog chooses exporter, settings and destination; outputFile's path is not used on this
    // path.
    if (!RunExportDialog(movie->path, kind, settings, destination)) return userCanceledErr;
    return ExportMovie(*movie, *kind, settings, destination);
  }
  // Without exporter and dialog the movie is saved as a QuickTime movie.
  for (const ExporterKind& kind : ExporterKinds())
    if (kind.subtype == FourCharCode("MooV") && ExporterAvailable(kind))
      return ExportMovie(*movie, kind, kind.defaults, outputFile->path);
  // Reached only when no available kind has subtype 'MooV'.
  return codecErr;
}

Movie FlattenMovieData(Movie movie, int32_t movieFlattenFlags, FSSpec* outputFile, OSType, ScriptCode,
                       int32_t) {
  if (!ServiceRunning()) return nullptr;
  ServiceState& state = Service();
  ForgetCause();
  if (!MovieAlive(movie) || !outputFile) {
    state.moviesError = paramErr;
    return nullptr;
  }
  bool headerFirst = (movieFlattenFlags & flattenForceMovieResourceBeforeMovieData) != 0;
  // Success or failure, no Movie is returned; the outcome is left in moviesError for
  // GetMoviesError.
  state.moviesError = FlattenMovie(*movie, headerFirst, outputFile->path);
  return nullptr;
}

ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType) {
  if (!ServiceRunning()) return nullptr;
  ComponentDescription looking;
  looking.componentType = componentType;
  looking.componentSubType = componentSubType;
  // Only movie exporters exist, so any other type gives null; a subtype of 0 takes the first
  // available kind in list order.
  if (componentType != MovieExportType) return nullptr;
  for (const ComponentRecord& component : Service().components) {
    if (!Matches(looking, *component.kind)) continue;
    // Each call makes a new instance starting from a copy of the kind's defaults, so instances
    // never share settings.
    auto instance = std::make_unique<ComponentInstanceRecord>();
    instance->kind = component.kind;
    instance->settings = component.kind->defaults;
    Service().instances.push_back(std::move(instance));
    return Service().instances.back().get();
  }
  return nullptr;
}

OSErr CloseComponent(ComponentInstance instance) {
  if (!ServiceRunning()) return qtmlUninitialized;
  auto& instances = Service().instances;
  for (size_t i = 0; i < instances.size(); ++i)
    if (instances[i].get() == instance) {
      // Erasing destroys the record; the same handle then fails InstanceAlive, and a second close
      // returns paramErr.
      instances.erase(instances.begin() + long(i));
      return noErr;
    }
  return paramErr;
}

Component FindNextComponent(Component previous, ComponentDescription* looking) {
  if (!ServiceRunning() || !looking) return nullptr;
  auto& components = Service().components;
  size_t start = 0;
  // previous is found by address among the current components; one not among them ends the walk
  // with null.
  if (previous) {
    while (start < components.size() && &components[start] != previous) ++start;
    if (start == components.size()) return nullptr;
    ++start;
  }
  // The search resumes after previous, so passing each result back walks every matching kind once,
  // in list order.
  for (size_t i = start; i < components.size(); ++i)
    if (Matches(*looking, *components[i].kind)) return &components[i];
  return nullptr;
}

OSErr GetComponentInfo(Component component, ComponentDescription* description, void*, void*, void*) {
  if (!ServiceRunning()) return qtmlUninitialized;
  auto& components = Service().components;
  // Checked by address before any dereference, so a Component not in the current list is refused.
  bool alive = std::any_of(components.begin(), components.end(),
                           [&](const ComponentRecord& c) { return &c == component; });
  if (!alive || !description) return paramErr;
  *description = ComponentDescription{};
  description->componentType = MovieExportType;
  description->componentSubType = component->kind->subtype;
  return noErr;
}

ComponentResult MovieExportDoUserDialog(ComponentInstance instance, Movie, Track, TimeValue, TimeValue,
                                        Boolean* canceled) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!InstanceAlive(instance) || !canceled) return paramErr;
  // The dialog edits a copy: a cancel leaves the instance's settings untouched, an accept replaces
  // them and clears any refusal so the exporter may export again.
  ExportSettings settings = instance->settings;
  *canceled = !RunSettingsDialog(*instance->kind, settings);
  if (!*canceled) {
    instance->settings = settings;
    instance->refusedSettings.clear();
  }
  return noErr;
}

ComponentResult MovieExportGetSettingsAsAtomContainer(ComponentInstance instance, QTAtomContainer* settings) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!InstanceAlive(instance) || !settings) return paramErr;
  OSErr err = QTNewAtomContainer(settings);
  if (err != noErr) return err;
  SettingsToContainer(*instance->kind, instance->settings, *settings);
  return noErr;
}

ComponentResult MovieExportSetSettingsFromAtomContainer(ComponentInstance instance,
                                                        QTAtomContainer settings) {
  if (!ServiceRunning()) return qtmlUninitialized;
  ForgetCause();
  if (!InstanceAlive(instance) || !ContainerAlive(settings)) return paramErr;
  // The refusal text is kept on the instance; while it is not empty ConvertMovieToFile exports
  // nothing with this instance, and an accepted container empties it.
  instance->refusedSettings = SettingsFromContainer(*instance->kind, settings, instance->settings);
  return instance->refusedSettings.empty() ? noErr : FailWith(paramErr, instance->refusedSettings);
}
