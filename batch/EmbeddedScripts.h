#pragma once

namespace vendrix {

// SQL scripts carried inside the executable. The create script builds or completes the
// batch database; the update script runs after it on every start. Both are idempotent.
const char* CreateScript();  // the create script ("144")
const char* UpdateScript();  // the update script ("157")

}  // namespace vendrix
