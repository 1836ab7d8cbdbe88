#pragma once
#include <string>

#include "config/ParameterStore.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

// The stored parameter record: one line in a file (by default "vendrix.params" in the working
// directory). Not thread-safe by itself; the start-up sequence and the params command are its
// only users and each uses it from one thread.
class ParameterFile {
public:
    static constexpr const char* kDefaultPath = "vendrix.params";
    static constexpr int kOverflowCode = 10002;
    static constexpr const char* kOverflowText = "Param Settings would overflow";

    enum class LoadStatus {
        Loaded,      // the record parsed; `store` holds it
        Missing,     // no file: `store` holds the defaults (not configured)
        Replaced,    // the record did not parse: `store` holds the defaults, and the file was
                     // rewritten with them (or `error` says why that failed)
        Unreadable,  // the file exists but could not be read: defaults, `error` says why
    };

    explicit ParameterFile(std::string path = kDefaultPath);
    const std::string& Path() const { return path_; }

    // Reads the record text (without the line end). False with `error` when the file exists
    // but cannot be read; `exists` tells a missing file apart.
    bool ReadRecord(std::string& record, bool& exists, std::string& error) const;

    // The start-up load: resets `store` to the defaults and parses the record into it. With
    // `replace_unparsable`, a record that does not parse is replaced by the defaults' record so
    // that the next start finds a valid one.
    LoadStatus Load(ParameterStore& store, std::string& error, bool replace_unparsable = true) const;

    // Writes `record` atomically (a temporary file in the same directory, flushed to disk, then
    // renamed over the old one), mode 0600. A record over 500 characters is refused with
    // kOverflowCode/kOverflowText and the file is left as it was. `code` is 0 on success and
    // on a file error (with `error` set).
    bool Save(const std::string& record, int& code, std::string& error) const;

    // Waits for and takes the lock on changes to the stored record; closing the returned
    // descriptor releases it. Whoever reads the record, changes it and saves it holds the lock
    // throughout, so two changers (the setup dialog and `params set`) never lose each other's
    // change. The lock is on the file's directory, since Save replaces the file itself. An
    // invalid descriptor when the directory cannot be opened (Save then fails on its own).
    FileDescriptor LockChanges() const;

private:
    std::string path_;
};

}  // namespace vendrix
