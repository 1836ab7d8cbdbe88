#pragma once

namespace vendrix {

// The version the executable carries, fixed at build time.
// The database file name is derived from kFileVersion, so a new program version starts with a
// new, empty batch file and leaves the old one untouched.
inline constexpr const char* kFileVersion = "5.07.20-0001";
inline constexpr const char* kOriginalFilename = "vendrix";

// Label and letter of the batch database file name: "Cardnet Voru_5_07_20-0001R.db".
inline constexpr const char* kDatabaseLabel = "Cardnet Voru";
inline constexpr bool kDatabaseAddLetter = true;
// Directory of the batch database, relative to the working directory.
inline constexpr const char* kDatabaseDirectory = "CORVANE_DB";

}  // namespace vendrix
