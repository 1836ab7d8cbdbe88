#pragma once
#include <map>
#include <string>
#include <utility>

// Builds a decrypted item list (NAME=VALUE items separated by FS) from a map the test edits.
namespace vendrix::test {

using ItemMap = std::map<std::string, std::string>;

inline std::string JoinItems(const ItemMap& items) {
    std::string out;
    for (const auto& [k, v] : items) {
        if (!out.empty()) out += '\x1C';
        out += k + "=" + v;
    }
    return out;
}

// A keyed credit Sale that passes every check.
inline ItemMap CreditSale() {
    return {{"TStream", "Transaction"}, {"MerchantID", "445566"},      {"ClientID", "CLIENT-00000007"},
            {"TranType", "Credit"},     {"TranCode", "Sale"},          {"InvoiceNo", "1001"},
            {"RefNo", "1001"},          {"AcctNo", "4111111111111111"}, {"ExpDate", "1225"},
            {"Purchase", "10.00"}};
}

// A debit Sale that passes every check.
inline ItemMap DebitSale() {
    return {{"TStream", "Transaction"},
            {"MerchantID", "445566"},
            {"ClientID", "CLIENT-00000007"},
            {"TranType", "Debit"},
            {"TranCode", "Sale"},
            {"InvoiceNo", "1002"},
            {"RefNo", "1002"},
            {"Track2", "4111111111111111=2512101"},
            {"Purchase", "10.00"},
            {"PINBlock", "0123456789ABCDEF"},
            {"DervdKey", "FFFF9876543210E00001"}};
}

inline ItemMap Admin(const std::string& code) {
    return {{"TStream", "Admin"},       {"MerchantID", "445566"}, {"ClientID", "CLIENT-00000007"},
            {"TranType", "Administrative"}, {"TranCode", code}};
}

inline ItemMap With(ItemMap m, const std::string& k, const std::string& v) {
    m[k] = v;
    return m;
}

inline ItemMap Without(ItemMap m, const std::string& k) {
    m.erase(k);
    return m;
}

}  // namespace vendrix::test
