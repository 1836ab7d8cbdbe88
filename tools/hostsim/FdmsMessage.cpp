/*
 * Splits a card-host payload on FS separators into a HostMessage, choosing its kind from the first
 * part. PresenceMapFields turns presence-map bytes into ascending field numbers, and
 * ParseHostMessage pairs them one by one with the parts that follow. Settlement details repeat
 * that map, code and fields pattern once per record. MaskedDescription runs every field through
 * MaskField and then Printable to build one log line, and Amount reads field 3 for rule matching.
 */
#include "tools/hostsim/FdmsMessage.h"

#include <cstdio>

#include "platform/ControlChars.h"

namespace vendrix::hostsim {
namespace {

// Always returns at least one part: an empty payload gives one empty string, and a trailing FS
// gives an empty last part.
std::vector<std::string> SplitFs(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == ctl::FS) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

std::string KeepLastFour(const std::string& value) {
    std::string out = value;
    // Every character except the last four becomes 'X': a 16-digit number ends as twelve X and its
    // last four digits, and values of four characters or fewer come back unchanged.
    for (std::size_t i = 0; i + 4 < out.size(); ++i) out[i] = 'X';
    return out;
}

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Only the six low bits of each byte carry fields. Mask 0x20 of byte i is field i*8+3 and 0x01 is
// field i*8+8, so byte 0 = 0x21 gives {3, 8}. At most eight bytes are read, and numbers come out
// ascending, which is the order the caller consumes values in.
std::vector<int> PresenceMapFields(const std::string& map) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < map.size() && i < 8; ++i) {
        unsigned char byte = static_cast<unsigned char>(map[i]);
        for (int b = 2; b <= 7; ++b) {
            if (i == 3 && b == 7) continue;  // the extension flag
            if (byte & (0x80 >> b)) numbers.push_back(static_cast<int>(i) * 8 + b + 1);
        }
    }
    return numbers;
}

std::string MaskField(int number, const std::string& value) {
    switch (number) {
        case 4: {  // track 2 or "account=YYMM"
            std::size_t eq = value.find('=');
            if (eq == std::string::npos) return KeepLastFour(value);
            // The account keeps its last four characters, and everything after '=' is replaced by
            // as many X as it had characters.
            return KeepLastFour(value.substr(0, eq)) + "=" + std::string(value.size() - eq - 1, 'X');
        }
        case 5:
            return value.find_first_not_of(' ') == std::string::npos ? value : KeepLastFour(value);
        case 6:
        case 35:
            return std::string(value.size(), 'X');
        case 21: {  // the card verification piece inside the additional data
            std::string out = value;
            std::size_t pos = out.find("A0491");
            // Only the first occurrence of the marker is touched: up to four characters right
            // after it are masked, fewer when the value ends sooner.
            if (pos != std::string::npos)
                for (std::size_t i = pos + 5; i < out.size() && i < pos + 9; ++i) out[i] = 'X';
            return out;
        }
        default:
            return value;
    }
}

std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == 0x1C) {
            out += "<FS>";
        } else if (c == 0x1B) {
            out += "<ESC>";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

HostMessage ParseHostMessage(const std::string& payload) {
    HostMessage m;
    std::vector<std::string> parts = SplitFs(payload);
    if (parts.empty()) return m;
    m.header = parts[0];
    if (m.header == "B.95") {
        m.kind = HostMessage::Kind::SettleDetail;
        std::size_t i = 1;
        // Each record takes a presence-map part and a code part, then one part per marked field;
        // an empty map part, or fewer than two remaining parts, ends the list.
        while (i + 1 < parts.size() && !parts[i].empty()) {
            HostMessage::Record record;
            std::vector<int> numbers = PresenceMapFields(parts[i]);
            record.code = parts[i + 1];
            i += 2;
            for (int n : numbers) {
                // A payload cut short leaves the later marked fields absent instead of failing.
                if (i >= parts.size()) break;
                record.fields[n] = parts[i++];
            }
            m.records.push_back(std::move(record));
        }
        return m;
    }
    if (m.header == "B.99") {
        m.kind = HostMessage::Kind::SettleTrailer;
        if (parts.size() > 2) m.type_code = parts[2];
        if (parts.size() > 3) m.trailer_count = parts[3];
        if (parts.size() > 4) m.trailer_amount = parts[4];
        return m;
    }
    // A header not starting with "E.", or an "E." message with fewer than three parts, stays
    // Unknown.
    if (m.header.rfind("E.", 0) != 0 || parts.size() < 3) return m;
    m.type_code = parts[2];
    if (m.type_code == "98") {
        m.kind = HostMessage::Kind::SettleHeader;
        return m;
    }
    m.kind = HostMessage::Kind::Authorization;
    // parts[1] is the presence map and parts[2] the type code, so field values start at index 3.
    std::size_t i = 3;
    for (int n : PresenceMapFields(parts[1])) {
        if (i >= parts.size()) break;
        m.fields[n] = parts[i++];
    }
    return m;
}

long long HostMessage::Amount() const {
    auto it = fields.find(3);
    // Allowing at most 15 digits keeps stoll from overflowing; "000000001250" gives 1250 cents.
    if (it == fields.end() || !AllDigits(it->second) || it->second.size() > 15) return -1;
    return std::stoll(it->second);
}

const char* HostMessage::KindName() const {
    switch (kind) {
        case Kind::Authorization: return "auth";
        case Kind::SettleHeader: return "header";
        case Kind::SettleDetail: return "detail";
        case Kind::SettleTrailer: return "trailer";
        default: return "unknown";
    }
}

std::string HostMessage::MaskedDescription() const {
    std::string out = std::string("kind=") + KindName();
    auto describe = [&out](const std::map<int, std::string>& f) {
        // Fields print in ascending number order because std::map is ordered, and each value is
        // masked before its control bytes are rewritten.
        for (const auto& [n, v] : f) out += " f" + std::to_string(n) + "=[" + Printable(MaskField(n, v)) + "]";
    };
    switch (kind) {
        case Kind::Authorization:
            out += " type=" + type_code;
            describe(fields);
            break;
        case Kind::SettleHeader:
            out += " merchant=[" + Printable(header) + "]";
            break;
        case Kind::SettleDetail:
            for (const auto& r : records) {
                out += " record code=" + Printable(r.code);
                describe(r.fields);
            }
            break;
        case Kind::SettleTrailer:
            out += " count=" + Printable(trailer_count) + " amount=" + Printable(trailer_amount);
            break;
        default:
            break;
    }
    return out;
}

}  // namespace vendrix::hostsim
