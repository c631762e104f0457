/*
 * Keeps the single service state in a function-local static and answers liveness questions: the
 * service runs only while both of its flags are set, and a handle counts as alive only while the
 * running service still owns a record at that very address.
 */
#include "pressova/quicktime/service_state.h"

ServiceState& Service() {
  static ServiceState state;
  return state;
}

bool ServiceRunning() { return Service().initialized && Service().entered; }

bool MovieAlive(Movie movie) {
  if (!movie || !ServiceRunning()) return false;
  for (const auto& m : Service().movies)
    if (m.get() == movie) return true;
  return false;
}

bool InstanceAlive(ComponentInstance instance) {
  if (!instance || !ServiceRunning()) return false;
  for (const auto& i : Service().instances)
    if (i.get() == instance) return true;
  return false;
}

bool ContainerAlive(QTAtomContainer container) {
  if (!container || !ServiceRunning()) return false;
  for (const auto& c : Service().containers)
    if (c.get() == container) return true;
  return false;
}

void ForgetCause() { Service().cause.clear(); }

OSErr FailWith(OSErr err, const std::string& cause) {
  if (Service().cause.empty()) Service().cause = cause;
  return err;
}
