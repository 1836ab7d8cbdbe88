#pragma once
#include "platform/BuildVersion.h"

namespace vendrix {

// The database file name is derived from kFileVersion (platform/BuildVersion.h), so each program
// version has a file of its own; its first start carries the work of an earlier version's file
// over (DatabaseCarryOver.h) and leaves that file untouched.

// Label and letter of the batch database file name: "Cardnet Voru_5_07_20-0001R.db".
inline constexpr const char* kDatabaseLabel = "Cardnet Voru";
inline constexpr bool kDatabaseAddLetter = true;
// Directory of the batch database, relative to the working directory.
inline constexpr const char* kDatabaseDirectory = "CORVANE_DB";

}  // namespace vendrix
