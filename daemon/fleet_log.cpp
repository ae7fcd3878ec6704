/*
 * Logs an event by its case name alone, leaving its contents out.
 */
#include "daemon/fleet.h"

namespace kelvo {

std::string Fleet::logLine(const Event& event) {
  // The variant's index picks the name, so caseNames must follow the order of Event's
  // alternatives.
  return std::string(caseNames(Tag<Event>{})[event.index()]);
}

}  // namespace kelvo
