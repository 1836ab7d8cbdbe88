#pragma once
#include "platform/Event.h"

namespace vendrix {

// The process-wide manual-reset shutdown event: cleared when the dispatcher starts and set
// when it stops. Every timed wait in host and dial code also ends when it is set.
// Tests may use their own Event instead; components take an Event& where they can.
Event& ShutdownEvent();

}  // namespace vendrix
