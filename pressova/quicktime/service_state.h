#pragma once
// Inside the movie service: the records behind the handles of quicktime.h
// and the process-wide state of the service. Not for callers of the service.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "pressova/quicktime/exporters.h"
#include "pressova/quicktime/quicktime.h"

struct AVFormatContext;
struct AVIOContext;

struct ComponentRecord {
  const ExporterKind* kind = nullptr;
};

struct ComponentInstanceRecord {
  const ExporterKind* kind = nullptr;
  ExportSettings settings;
  // Why the last settings handed over were refused; while it is not empty
  // the component exports nothing.
  std::string refusedSettings;
};

// An opened movie file: the input held open without sharing. It stays open
// while its reference or a movie made from it is alive.
struct MovieFileRecord {
  FileHandle file;
  std::string path;
  bool referenceOpen = false;
  int movies = 0;
};

struct MovieRecord {
  std::string path;
  int fileIndex = -1;  // into ServiceState::files
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  bool active = true;
  bool packetsRead = false;  // a writer has read it; the next one starts over
};

struct AtomNode {
  QTAtomType type = 0;
  QTAtomID id = 0;
  QTAtom parent = kParentAtomIsContainer;
  std::string data;
  std::vector<QTAtom> children;
  // Where the atom was put among its parent's children: stepping to the
  // next child looks there first (an insert in the middle moves the later
  // ones, whose places are then searched).
  size_t place = 0;
};

// Node 0 is the container itself; QTAtom values index `nodes`.
struct AtomContainerRecord {
  std::vector<AtomNode> nodes;
};

struct ServiceState {
  bool initialized = false;  // InitializeQTML
  bool entered = false;      // EnterMovies
  OSErr moviesError = noErr;
  std::string cause;                        // what the last failing call met, for GetMoviesErrorCause
  std::vector<ComponentRecord> components;  // the available exporters, in list order
  std::vector<std::unique_ptr<MovieFileRecord>> files;  // refNum - 1
  std::vector<std::unique_ptr<MovieRecord>> movies;
  std::vector<std::unique_ptr<ComponentInstanceRecord>> instances;
  std::vector<std::unique_ptr<AtomContainerRecord>> containers;
};

ServiceState& Service();
// True between EnterMovies and ExitMovies (with QTML initialized).
bool ServiceRunning();
bool MovieAlive(Movie movie);
bool InstanceAlive(ComponentInstance instance);
bool ContainerAlive(QTAtomContainer container);

// Starts a call that may fail with a cause: the previous cause is dropped.
void ForgetCause();
// Returns `err`, keeping `cause` as what the service met unless an earlier
// step of the same call already said what it met (the first cause is the
// nearest to the fault).
OSErr FailWith(OSErr err, const std::string& cause);
