#pragma once
#include <map>
#include <memory>
#include <string>

#include "platform/ThreadAnnotations.h"

namespace vendrix {

// A parameter's type: code "NS1", "YN1", "AN1", "AN2" (or "INV"), length limits.
class ParameterType {
public:
    ParameterType();  // "INV", 0, 0, not length-checked
    ParameterType(std::string code, int min_length, int max_length);
    const std::string& Code() const { return code_; }
    int MinLength() const { return min_; }
    int MaxLength() const { return max_; }
    bool LengthChecked() const { return length_checked_; }
    bool IsValid(const std::string& value) const;
    std::string DefaultValue() const;
    bool operator==(const ParameterType&) const = default;

private:
    std::string code_;
    int min_ = 0;
    int max_ = 0;
    bool length_checked_ = false;
};

struct Parameter {
    std::string name;
    std::string value;
    ParameterType type;
};

// Parameter numbers read by the server.
enum ParameterNo : unsigned {
    kNumParms = 0,
    kMerchantId = 1,
    kTerminalId = 2,
    kDatawireId = 3,
    kAquireDid = 4,
    kPrimaryUrl = 5,
    kSecondaryUrl = 6,
    kMerchantCategory = 7,
    kUsePassword = 8,
    kPassword = 9,
    kConnectOnStartup = 10,
    kVerifySslCertificate = 11,
    kTrayWhenMinimized = 12,
    kUseToken = 13,
    kTransportMethod = 14,
    kModemComPort = 15,
    kDialPrefix = 16,
    kAuthorizationPhone = 17,
    kIpConnectTimeout = 18,
    kPartnerName = 19,
};

// The merchant parameter table: a value type, copied freely.
class ParameterStore {
public:
    static constexpr const char* kVersion = "5";
    static constexpr std::size_t kMaxRecordLength = 500;

    ParameterStore();  // version "5", empty map
    bool ResetToDefaults();
    std::string Value(unsigned number) const;  // empty when unknown
    bool Validate(unsigned number, const std::string& value) const;
    bool SetValue(unsigned number, const std::string& value);
    std::string Serialize() const;
    // Loads a record: an empty record fails and changes nothing; otherwise the store is reset
    // to its defaults, a record of another version fails (defaults kept), and each valid field
    // replaces its default (an invalid or missing one leaves the default).
    bool Parse(const std::string& record);
    bool Equals(const ParameterStore& other) const;
    // Log description; the lane password (9) is masked.
    std::string Describe() const;
    const std::string& Version() const { return version_; }
    const std::map<unsigned, Parameter>& Parameters() const { return *params_; }

    static ParameterStore Defaults();

private:
    using ParameterMap = std::map<unsigned, Parameter>;
    std::string version_;
    // Shared by copies and never changed once shared: a snapshot taken for every request and
    // every host exchange costs a reference, not a copy of the whole table.
    std::shared_ptr<const ParameterMap> params_ = std::make_shared<const ParameterMap>();
};

// The store in force. Snapshot() and Replace() are thread-safe; readers take a snapshot at the
// point of use and read from their copy.
class ParameterHolder {
public:
    ParameterHolder();  // defaults
    ParameterStore Snapshot() const EXCLUDES(mutex_);
    void Replace(const ParameterStore& store) EXCLUDES(mutex_);

private:
    mutable Mutex mutex_;
    ParameterStore store_ GUARDED_BY(mutex_);
};

}  // namespace vendrix
