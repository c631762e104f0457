// Atom containers: an in-memory tree of typed atoms with ids.
#include <algorithm>

#include "pressova/quicktime/service_state.h"

namespace {

// Index 0 is the container itself and passes this check, so callers that need a real atom also
// test atom == 0.
bool AtomAlive(const AtomContainerRecord& container, QTAtom atom) {
  return atom >= 0 && size_t(atom) < container.nodes.size();
}

}  // namespace

OSErr QTNewAtomContainer(QTAtomContainer* container) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!container) return paramErr;
  auto record = std::make_unique<AtomContainerRecord>();
  // Node 0 is the root, so the first child inserted gets atom 1.
  record->nodes.emplace_back();  // the container itself
  *container = record.get();
  // The service owns the record; the handle given out is its raw pointer and stays usable until
  // QTDisposeAtomContainer erases it.
  Service().containers.push_back(std::move(record));
  return noErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer container) {
  if (!ServiceRunning()) return qtmlUninitialized;
  auto& containers = Service().containers;
  // A linear search over the owned records; a handle that is not found, for example one already
  // disposed, gives paramErr.
  for (size_t i = 0; i < containers.size(); ++i)
    if (containers[i].get() == container) {
      containers.erase(containers.begin() + long(i));
      return noErr;
    }
  return paramErr;
}

OSErr QTNextChildAnyType(QTAtomContainer container, QTAtom parent, QTAtom current, QTAtom* next) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!next) return paramErr;
  *next = 0;
  if (!ContainerAlive(container) || !AtomAlive(*container, parent)) return paramErr;
  const auto& children = container->nodes[size_t(parent)].children;
  // A current of 0 asks for the first child; with no children next stays 0, which ends a walk.
  if (current == 0) {
    if (!children.empty()) *next = children.front();
    return noErr;
  }
  // Walking N children costs N steps, not N squared: the atom's place is
  // known unless an insert in the middle has moved it.
  auto at = children.end();
  if (AtomAlive(*container, current)) {
    size_t place = container->nodes[size_t(current)].place;
    // A place is set only when its atom is inserted, and a later insert before it shifts the atom
    // without updating the place, hence this check and the search below.
    if (place < children.size() && children[place] == current) at = children.begin() + long(place);
  }
  if (at == children.end()) at = std::find(children.begin(), children.end(), current);
  if (at == children.end()) return paramErr;
  // After the last child next stays 0.
  if (++at != children.end()) *next = *at;
  return noErr;
}

OSErr QTGetAtomTypeAndID(QTAtomContainer container, QTAtom atom, QTAtomType* type, QTAtomID* id) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!ContainerAlive(container) || atom == 0 || !AtomAlive(*container, atom)) return paramErr;
  const AtomNode& node = container->nodes[size_t(atom)];
  if (type) *type = node.type;
  if (id) *id = node.id;
  return noErr;
}

OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, int32_t* dataSize, char** data) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (!ContainerAlive(container) || atom == 0 || !AtomAlive(*container, atom)) return paramErr;
  AtomNode& node = container->nodes[size_t(atom)];
  // An atom with children holds no data of its own.
  bool leaf = node.children.empty();
  if (dataSize) *dataSize = leaf ? int32_t(node.data.size()) : 0;
  if (data) *data = leaf && !node.data.empty() ? node.data.data() : nullptr;
  return noErr;
}

OSErr QTInsertChild(QTAtomContainer container, QTAtom parent, QTAtomType type, QTAtomID id, int16_t index,
                    int32_t dataSize, const void* data, QTAtom* newAtom) {
  if (!ServiceRunning()) return qtmlUninitialized;
  if (newAtom) *newAtom = 0;
  if (!ContainerAlive(container) || !AtomAlive(*container, parent) || dataSize < 0) return paramErr;
  if (dataSize > 0 && !data) return paramErr;
  auto& nodes = container->nodes;
  // Data and children exclude each other: a parent holding data refuses children, and the root
  // never holds data.
  if (parent != 0 && !nodes[size_t(parent)].data.empty()) return paramErr;  // a leaf with data
  auto& siblings = nodes[size_t(parent)].children;
  // Index 0 appends; index k (from 1) puts the atom k-th among its siblings.
  if (index < 0 || size_t(index) > siblings.size() + 1) return paramErr;
  // With 2 siblings, index 0 and index 3 both append, index 1 puts the atom first, and index 4 is
  // refused.
  AtomNode node;
  node.type = type;
  node.id = id;
  node.parent = parent;
  // Index k gives place k-1; the siblings it pushes back keep their old place.
  node.place = index == 0 ? siblings.size() : size_t(index - 1);
  if (dataSize > 0) node.data.assign(static_cast<const char*>(data), size_t(dataSize));
  // The new atom is the next index in nodes.
  QTAtom atom = QTAtom(nodes.size());
  nodes.push_back(std::move(node));
  auto& children = nodes[size_t(parent)].children;  // nodes may have moved
  if (index == 0)
    children.push_back(atom);
  else
    children.insert(children.begin() + (index - 1), atom);
  if (newAtom) *newAtom = atom;
  return noErr;
}
