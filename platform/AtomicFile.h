#pragma once
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vendrix {

// Replaces `path` with `bytes` so that a crash or a full disk leaves either the old file or the
// new one, never a mix or an empty file: a temporary file in the same directory, given `mode`
// whatever the umask, written, flushed to disk, renamed over `path`, and the directory flushed so
// the rename itself lasts. On failure the temporary file is removed, `path` is as it was, and
// `error` names the step, the file and the system's reason.
//
// Any thread; two writers of the same path each leave a whole file (the last rename wins).
bool WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, std::string& error);

// The directory part of `path`: "." when it has none.
std::string DirectoryOf(const std::string& path);

// Flushes `directory` itself, so a rename or a new file in it lasts. False when it cannot.
bool SyncDirectory(const std::string& directory);

}  // namespace vendrix
