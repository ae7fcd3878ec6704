#include "Orvane/shell/bus_reading.h"

#include <dlfcn.h>

#include <bit>
#include <limits>

#include "KelvoCore/log.h"

namespace orvane::shell {

bool keepReadingLargeMessages(const QDBusConnection& bus) {
  // Qt already holds libdbus; it is looked up rather than linked, as Qt
  // may have loaded it at run time.
  using SetSize = void (*)(void* connection, long size);
  void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD);
  void* symbol = library ? dlsym(library, "dbus_connection_set_max_received_size") : nullptr;
  const auto setSize = std::bit_cast<SetSize>(symbol);
  void* connection = bus.internalPointer();
  if (!setSize || !connection) {
    kelvo::log::error("app", "the session bus connection keeps its read limit: a very large call may stop it");
    if (library) dlclose(library);
    return false;
  }
  setSize(connection, std::numeric_limits<long>::max());
  dlclose(library);  // only drops the reference taken above
  return true;
}

}  // namespace orvane::shell
