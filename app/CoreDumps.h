#pragma once
#include <string>

namespace vendrix {

// A core file of the server would hold card data, the base derivation key, the RSA key and the
// pass phrases. The server calls this first thing at start (unless vendrix.conf allows core
// dumps for debugging): the core size limit becomes 0 (soft and hard, so no child or later
// call raises it) and the process is marked not dumpable, which also keeps other processes of
// the same user from attaching to it or reading its memory. False with `error` when either
// step fails. Main thread, before any other thread starts.
bool TurnOffCoreDumps(std::string& error);

}  // namespace vendrix
