/*
 * Builds the process-wide manual-reset event, unset, on first use.
 */
#include "platform/ShutdownEvent.h"

namespace vendrix {

Event& ShutdownEvent() {
    static Event event(Event::Mode::Manual, false);
    return event;
}

}  // namespace vendrix
