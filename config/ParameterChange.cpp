/*
 * Loads the stored parameter record into a ParameterStore and applies requested changes to it.
 * SetStoredParameters takes the change lock and gets the record in force through
 * LoadParametersInForce. It then checks every change against the store's types, applies the
 * accepted ones and saves the serialised record. TypeRule turns a parameter's type into the
 * wording of a refusal.
 */
#include "config/ParameterChange.h"

#include <map>

#include "config/ParameterFile.h"
#include "config/ParameterStore.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

// MERCHANT ID (AN1, 12 to 12) gives "12 letters or digits", and DATAWIRE ID (AN1, 1 to 24) gives
// "1 to 24 letters or digits". For YN1 the range is ignored.
std::string TypeRule(const ParameterType& type) {
    const std::string range = type.MinLength() == type.MaxLength()
                                  ? std::to_string(type.MinLength())
                                  : std::to_string(type.MinLength()) + " to " + std::to_string(type.MaxLength());
    if (type.Code() == "YN1") return "\"Y\" or \"N\"";
    if (type.Code() == "NS1") return range + " digits";
    if (type.Code() == "AN1") return range + " letters or digits";
    if (type.Code() == "AN2") return range + " printable characters";
    return "no value";
}

}  // namespace

bool LoadParametersInForce(const ParameterFile& file, ParameterStore& store, std::string& origin, std::string& error) {
    // Reset first, so that `store` holds the defaults even when the read fails and false is
    // returned.
    store.ResetToDefaults();
    std::string record;
    bool exists = false;
    if (!file.ReadRecord(record, exists, error)) return false;
    if (!exists) {
        origin = "no " + file.Path() + ": defaults";
    } else if (store.Parse(record)) {
        origin = file.Path();
    } else {
        store.ResetToDefaults();
        origin = file.Path() + " does not parse: defaults";
    }
    return true;
}

bool SetStoredParameters(const ParameterFile& file, const std::vector<ParameterChange>& changes,
                         std::string& refusal) {
    // Held in a local so that the lock lasts until return. With an invalid descriptor, the change
    // goes ahead without the lock.
    const FileDescriptor lock = file.LockChanges();
    ParameterStore store;
    std::string origin, error;
    if (!LoadParametersInForce(file, store, origin, error)) {
        refusal = error;
        return false;
    }
    // Check everything before anything is written. Values are never echoed: one of them may
    // be the lane password.
    std::map<unsigned, std::string> accepted;
    for (const ParameterChange& change : changes) {
        const auto& params = store.Parameters();
        const auto it = params.find(change.number);
        if (change.number == kNumParms) {
            refusal = "parameter 0 is kept by the record itself and cannot be set";
            return false;
        }
        if (it == params.end()) {
            refusal = "there is no parameter " + std::to_string(change.number);
            return false;
        }
        const std::string label = "parameter " + std::to_string(change.number) + " (" + it->second.name + ")";
        // ";" separates the fields of the serialised record, and an AN2 value would otherwise
        // accept it.
        if (change.value.find(';') != std::string::npos) {
            refusal = label + ": a value may not contain \";\"";
            return false;
        }
        if (!store.Validate(change.number, change.value)) {
            refusal = label + ": the value must be " + TypeRule(it->second.type);
            return false;
        }
        // A repeated number keeps its last value. The accepted values are then applied in
        // ascending number order.
        accepted[change.number] = change.value;
    }
    for (const auto& [number, value] : accepted) store.SetValue(number, value);

    int code = 0;
    if (!file.Save(store.Serialize(), code, error)) {
        // An overflow gives, for example, "Param Settings would overflow (10002)". A file error
        // has code 0 and is passed on alone.
        refusal = code != 0 ? error + " (" + std::to_string(code) + ")" : error;
        return false;
    }
    return true;
}

}  // namespace vendrix
