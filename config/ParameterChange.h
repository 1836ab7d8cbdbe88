#pragma once
#include <string>
#include <vector>

namespace vendrix {

class ParameterFile;
class ParameterStore;

// One requested change of a merchant parameter, by number.
struct ParameterChange {
    unsigned number = 0;
    std::string value;
};

// The record in force for `params show` and for a change: loads `file` into `store`, or the
// defaults when there is none or it does not parse (`origin` says which). Neither case writes
// the file. False with `error` only when the file exists but cannot be read.
bool LoadParametersInForce(const ParameterFile& file, ParameterStore& store, std::string& origin, std::string& error);

// The one way the stored parameter record is changed (`vendrix params set` and the window's
// setup dialog both come here): loads the record in force from `file`, checks every change
// against its parameter's rules, refuses ";" and records over 500 characters, then writes the
// new record atomically.
//
// On any refusal nothing is written and `refusal` names the parameter and the rule it broke;
// a value is never repeated in it, since one of them may be the lane password. An empty list
// of changes writes the record in force unchanged.
// Any thread, and any process: the record is read, changed and written under the file's change
// lock (ParameterFile::LockChanges), so a second changer waits and then builds on this change.
bool SetStoredParameters(const ParameterFile& file, const std::vector<ParameterChange>& changes,
                         std::string& refusal);

}  // namespace vendrix
