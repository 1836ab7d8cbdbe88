/*
 * Defines the merchant parameter table, the value types that check it, and the one-line record
 * format. ParameterType validates values and gives defaults according to its code. ParameterStore
 * builds its map from kTable in ResetToDefaults, serialises it as fields separated by semicolons
 * and parses them back. It replaces its shared map on every change so that copies stay
 * independent. ParameterHolder guards one store with a mutex and hands out copies.
 */
#include "config/ParameterStore.h"

#include <algorithm>
#include <vector>

namespace vendrix {

// ---- ParameterType ---------------------------------------------------------------------------

ParameterType::ParameterType() : code_("INV") {}

ParameterType::ParameterType(std::string code, int min_length, int max_length)
    : code_(std::move(code)), min_(min_length), max_(max_length) {
    // Only these three codes are length-checked. YN1 is tested by exact value, and every other
    // code rejects all values.
    length_checked_ = code_ == "NS1" || code_ == "AN1" || code_ == "AN2";
}

bool ParameterType::IsValid(const std::string& value) const {
    if (code_ == "YN1") return value == "Y" || value == "N";
    if (!length_checked_) return false;  // "INV" and unknown codes accept nothing
    // Widened to a signed type, so that the comparison with the int bounds does not go through
    // unsigned conversion.
    const auto length = static_cast<long long>(value.size());
    if (length < min_ || length > max_) return false;
    auto all = [&](auto pred) {
        return std::all_of(value.begin(), value.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
    };
    if (code_ == "NS1") return all([](unsigned char c) { return c >= '0' && c <= '9'; });
    if (code_ == "AN1") {
        return all([](unsigned char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
    }
    // Accepts bytes 0x20 to 0x7F, so ";" passes here.
    return all([](unsigned char c) { return c >= 0x20 && c <= 0x7F; });  // "AN2"
}

std::string ParameterType::DefaultValue() const {
    // Always at least one "0". MERCHANT ID (min 12) defaults to twelve zeros, and NUMPARMS (min 1)
    // gets "0" until ResetToDefaults overwrites it.
    if (code_ == "NS1" || code_ == "AN1") return std::string(static_cast<std::size_t>(std::max(min_, 1)), '0');
    // AN2 may default to empty. The password (min 0) gets "", while PRIMARY URL (min 1) gets "0".
    if (code_ == "AN2") return std::string(static_cast<std::size_t>(std::max(min_, 0)), '0');
    if (code_ == "YN1") return "N";
    return {};
}

// ---- ParameterStore --------------------------------------------------------------------------

namespace {

struct Row {
    unsigned number;
    const char* name;
    const char* code;
    int min;
    int max;
    const char* default_value;  // nullptr: the type's default
};

// Names are shown and stored verbatim, trailing spaces included.
constexpr Row kTable[] = {
    {kNumParms, "NUMPARMS", "NS1", 1, 2, nullptr},
    {kMerchantId, "MERCHANT ID", "AN1", 12, 12, nullptr},
    {kTerminalId, "TERMINAL ID", "AN1", 6, 6, nullptr},
    {kDatawireId, "DATAWIRE ID", "AN1", 1, 24, nullptr},
    {kAquireDid, "AQUIRE DID", "YN1", 0, 0, nullptr},
    {kPrimaryUrl, "PRIMARY URL ", "AN2", 1, 50, nullptr},
    {kSecondaryUrl, "SECONDARY URL ", "AN2", 1, 50, nullptr},
    {kMerchantCategory, "MERCHANT CATEGORY", "NS1", 1, 2, nullptr},
    {kUsePassword, "USE VNDX CLIENT/SERVER PASSWORD", "YN1", 0, 0, nullptr},
    {kPassword, "VNDX CLIENT/SERVER PASSWORD", "AN2", 0, 12, nullptr},
    {kConnectOnStartup, "CONNECT TO CARDNET ON STARTUP", "YN1", 0, 0, nullptr},
    {kVerifySslCertificate, "VERIFY SSL CERTIFICATE", "YN1", 0, 0, "Y"},
    {kTrayWhenMinimized, "GO TO SYSTEM TRAY WHEN MINIMIZED", "YN1", 0, 0, nullptr},
    {kUseToken, "USE TRANSAMOR TOKEN", "YN1", 0, 0, nullptr},
    {kTransportMethod, "TRANSPORT METHOD", "NS1", 1, 2, nullptr},
    {kModemComPort, "MODEM COM PORT", "NS1", 1, 3, "1"},
    {kDialPrefix, "DIAL PREFIX", "AN2", 0, 24, nullptr},
    {kAuthorizationPhone, "AUTHORIZATION PHONE NUMBER", "NS1", 1, 11, "18009501292"},
    {kIpConnectTimeout, "IP CONNECT TIMEOUT", "NS1", 1, 2, "3"},
    {kPartnerName, "PARTNER NAME", "AN2", 1, 40, " "},
};

// Parse reads fields only for numbers 0 up to this one, and NUMPARMS is given its value. A row
// numbered above it would be written by Serialize but never read back.
constexpr unsigned kHighest = kPartnerName;

}  // namespace

ParameterStore::ParameterStore() : version_(kVersion) {}

ParameterStore ParameterStore::Defaults() {
    ParameterStore store;
    store.ResetToDefaults();
    return store;
}

bool ParameterStore::ResetToDefaults() {
    version_ = kVersion;
    // A new map is built rather than the old one cleared, because copies of this store may share
    // the old map.
    auto fresh = std::make_shared<ParameterMap>();
    for (const Row& row : kTable) {
        Parameter p;
        p.name = row.name;
        p.type = ParameterType(row.code, row.min, row.max);
        p.value = row.default_value ? row.default_value : p.type.DefaultValue();
        fresh->emplace(row.number, std::move(p));
    }
    (*fresh)[kNumParms].value = std::to_string(kHighest);
    // The map is put in place only once it is complete, with NUMPARMS holding the highest number
    // as text.
    params_ = std::move(fresh);
    return true;
}

std::string ParameterStore::Value(unsigned number) const {
    auto it = params_->find(number);
    return it == params_->end() ? std::string() : it->second.value;
}

bool ParameterStore::Validate(unsigned number, const std::string& value) const {
    auto it = params_->find(number);
    return it != params_->end() && it->second.type.IsValid(value);
}

bool ParameterStore::SetValue(unsigned number, const std::string& value) {
    // Fails, and leaves the value unchanged, for an unknown number or a value its type rejects.
    if (!Validate(number, value)) return false;
    // Copies share their values; a change is made to a copy of this store's own.
    auto changed = std::make_shared<ParameterMap>(*params_);
    (*changed)[number].value = value;
    params_ = std::move(changed);
    return true;
}

std::string ParameterStore::Serialize() const {
    // The record is the version, then one field for each number from 0 to the highest, each
    // followed by ";". A number without a parameter gives an empty field.
    std::string record = version_ + ";";
    if (params_->empty()) return record;
    const unsigned highest = params_->rbegin()->first;
    for (unsigned n = 0; n <= highest; ++n) {
        record += Value(n);
        record += ';';
    }
    return record;
}

bool ParameterStore::Parse(const std::string& record) {
    if (record.empty()) return false;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto sep = record.find(';', start);
        if (sep == std::string::npos) {
            // A trailing ";" adds no empty field, but "a;;b" keeps its empty middle field.
            if (start < record.size()) fields.push_back(record.substr(start));
            break;
        }
        fields.push_back(record.substr(start, sep - start));
        start = sep + 1;
    }
    // The reset comes after splitting, so a record with the wrong version leaves the defaults in
    // place. An empty record has already returned without a reset.
    ResetToDefaults();
    if (fields.empty() || fields[0] != version_) return false;
    // SetValue rejects invalid fields, so each of those keeps its default. A stored NUMPARMS field
    // of one or two digits replaces the computed one.
    for (unsigned k = 0; k <= kHighest; ++k) {
        // Field k + 2 counted from 1 is index k + 1; a missing or invalid field keeps the default.
        if (k + 1 < fields.size()) SetValue(k, fields[k + 1]);
    }
    return true;
}

bool ParameterStore::Equals(const ParameterStore& other) const {
    // version_ is not compared. Type, name and value must match for every number.
    if (params_->size() != other.params_->size()) return false;
    for (const auto& [number, p] : *params_) {
        auto it = other.params_->find(number);
        if (it == other.params_->end()) return false;
        const Parameter& q = it->second;
        if (!(p.type == q.type) || p.name != q.name || p.value != q.value) return false;
    }
    return true;
}

std::string ParameterStore::Describe() const {
    std::string text = "Param Settings:\n";
    text += "Ver=" + version_ + "\n";
    if (params_->empty()) return text;
    const unsigned highest = params_->rbegin()->first;
    for (unsigned n = 0; n <= highest; ++n) {
        auto it = params_->find(n);
        if (it == params_->end()) continue;
        const Parameter& p = it->second;
        // The lane password is a secret: only whether one is set shows, never its length.
        std::string value = p.value;
        if (n == kPassword && !value.empty()) value = "****";
        text += "No." + std::to_string(n) + " " + p.name + "." + p.type.Code() + "." + std::to_string(p.type.MinLength()) +
                "." + std::to_string(p.type.MaxLength()) + "." + value + "\n";
    }
    return text;
}

// ---- ParameterHolder -------------------------------------------------------------------------

ParameterHolder::ParameterHolder() { store_.ResetToDefaults(); }

// Returns a copy taken under the lock. It shares the map until either side changes a value.
ParameterStore ParameterHolder::Snapshot() const {
    MutexLock lock(mutex_);
    return store_;
}

// Copies `store` under the lock. A Snapshot taken earlier keeps the map it had.
void ParameterHolder::Replace(const ParameterStore& store) {
    MutexLock lock(mutex_);
    store_ = store;
}

}  // namespace vendrix
