/*
 * Turns command-line or script words into a reusable request description and then into concrete
 * item lists. Parse looks the first word up in kCommands, checks each --option against that
 * command's group mask in kOptions, collects the option values, enforces each command's
 * requirements, then emits the TStream, TranType and TranCode items followed by option items in
 * table order. Realize is called once per use with a sequence number: it fills the automatic
 * InvoiceNo and RefNo and applies --item overrides. The raw send and abort forms skip the
 * table-driven part, and SplitScriptLine supplies the words for script input.
 */
#include "tools/lane/LaneRequestForm.h"

#include <map>

namespace vendrix::lane {

namespace {

// Option groups; a subcommand accepts the options of its groups.
enum Group : unsigned {
    // Bits of a mask: an option is accepted when its groups share a bit with the command's groups
    // plus kControl.
    kCommon = 1u << 0,     // merchant, client, lane, terminal, operator, memo
    kNumbers = 1u << 1,    // invoice, ref
    kCard = 1u << 2,       // credit card data
    kAmount = 1u << 3,     // purchase, gratuity
    kAuthorize = 1u << 4,  // authorize amount
    kDebit = 1u << 5,      // track 2, purchase, cash back, PIN block, derived key
    kRecord = 1u << 6,     // record number
    kAuthCode = 1u << 7,
    kOfReturn = 1u << 8,
    kControl = 1u << 9,    // trace, item, abort-after-queued (every subcommand but abort)
};

// An entry with a non-null flag_value is a switch: giving it a value is an error, and its presence
// stores flag_value as the value.
struct OptionDef {
    const char* option;
    const char* item;       // item it sets; nullptr for the special options
    const char* flag_value;  // for an option without a value: the value it gives the item
    unsigned groups;
};

// In the order the items are sent.
const OptionDef kOptions[] = {
    {"merchant", "MerchantID", nullptr, kCommon},
    {"terminal", "TerminalID", nullptr, kCommon},
    {"client-id", "ClientID", nullptr, kCommon},
    {"lane-id", "LaneID", nullptr, kCommon},
    {"operator", "OperatorID", nullptr, kCommon},
    {"memo", "Memo", nullptr, kCommon},
    {"invoice", "InvoiceNo", nullptr, kNumbers},
    {"ref", "RefNo", nullptr, kNumbers},
    {"partial-auth", "PartialAuth", "Allow", kCard},
    {"contactless", "AccountSource", "Contactless", kCard | kDebit},
    {"track2", "Track2", nullptr, kCard | kDebit},
    {"acct", "AcctNo", nullptr, kCard},
    {"exp", "ExpDate", nullptr, kCard},
    {"zip", "Zip", nullptr, kCard},
    {"address", "Address", nullptr, kCard},
    {"cvv", "CVVData", nullptr, kCard},
    {"record-no", "RecordNo", nullptr, kRecord},
    {"auth-code", "AuthCode", nullptr, kAuthCode},
    {"amount", "Purchase", nullptr, kAmount | kDebit},
    {"gratuity", "Gratuity", nullptr, kAmount},
    {"authorize", "Authorize", nullptr, kAuthorize},
    {"cash-back", "CashBack", nullptr, kDebit},
    {"pin-block", "PINBlock", nullptr, kDebit},
    {"dervd-key", "DervdKey", nullptr, kDebit},
    {"of-return", nullptr, "", kOfReturn},
    {"trace", nullptr, nullptr, kControl},
    {"item", nullptr, nullptr, kControl},
    {"abort-after-queued", nullptr, "", kControl},
};

// One subcommand: the three header items it sends, the option groups it accepts, and the line
// Usage prints.
struct CommandDef {
    const char* name;
    const char* stream;  // TStream
    const char* type;    // TranType
    const char* code;    // TranCode
    unsigned groups;
    const char* help;
};

const CommandDef kCommands[] = {
    {"sale", "Transaction", "Credit", "Sale", kCommon | kNumbers | kCard | kAmount | kAuthorize,
     "credit sale: --acct N --exp MMYY or --track2 T, --amount D.CC [--gratuity] [--cvv] [--zip]"},
    {"debit-sale", "Transaction", "Debit", "Sale", kCommon | kNumbers | kDebit,
     "debit sale: --track2 T --amount D.CC --pin-block HEX16 --dervd-key KSN [--cash-back D.CC]"},
    {"return", "Transaction", "Credit", "Return", kCommon | kNumbers | kCard | kAmount | kAuthCode,
     "credit return: card as for sale, --amount D.CC"},
    {"void", "Transaction", "Credit", "VoidSaleByRecordNo", kCommon | kNumbers | kRecord | kAmount | kOfReturn,
     "void by record number: --record-no N --amount D.CC [--of-return: void a return]"},
    {"preauth", "Transaction", "Credit", "PreAuth", kCommon | kNumbers | kCard | kAmount | kAuthorize,
     "pre-authorization: card as for sale, --amount D.CC [--authorize D.CC, default the amount]"},
    {"capture", "Transaction", "Credit", "PreAuthCaptureByRecordNo", kCommon | kNumbers | kRecord | kAmount,
     "capture a pre-authorization: --record-no N --amount D.CC [--gratuity D.CC]"},
    {"balance", "Transaction", "Credit", "Balance", kCommon | kNumbers | kCard, "balance inquiry: card as for sale"},
    {"batch-summary", "Admin", "Administrative", "BatchSummary", kCommon, "totals of the open batch"},
    {"batch-close", "Admin", "Administrative", "BatchClose", kCommon, "settle and close the open batch"},
    {"delete-holds", "Admin", "Administrative", "DeleteHolds", kCommon, "delete held records"},
    {"server-version", "Admin", "Administrative", "ServerVersion", kCommon, "the server's version"},
};

// Linear lookup by exact name; nullptr for an unknown option, which Parse reports as not applying.
const OptionDef* FindOption(const std::string& name) {
    for (const auto& o : kOptions) {
        if (name == o.option) return &o;
    }
    return nullptr;
}

const CommandDef* FindCommand(const std::string& name) {
    for (const auto& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Splits at the first '=', so 'A=B=C' gives name A and value 'B=C'; an empty value ('A=') is
// allowed but an empty name ('=B') is not.
bool ParseItemWord(const std::string& word, Item& item, std::string& error) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
        // Only the part before "=" is named: the value may be card data.
        error = "expected NAME=VALUE, got '" + word.substr(0, eq == std::string::npos ? 0 : eq) +
                (eq == std::string::npos ? "' (no '=')" : "'");
        return false;
    }
    item = {word.substr(0, eq), word.substr(eq + 1)};
    return true;
}

}  // namespace

bool LaneRequestForm::Parse(const std::vector<std::string>& words, LaneRequestForm& form, std::string& error) {
    // The form is reset first; on failure it keeps only what was parsed before the bad word.
    form = LaneRequestForm();
    if (words.empty()) {
        error = "no request given";
        return false;
    }
    form.command_ = words[0];
    const bool is_send = form.command_ == "send";
    form.abort_ = form.command_ == "abort";
    const CommandDef* command = FindCommand(form.command_);
    if (!is_send && !form.abort_ && command == nullptr) {
        error = "unknown request '" + form.command_ + "' (see --help)";
        return false;
    }
    // send accepts only the control options. abort's mask is 0 here and is handled by the
    // kControl-plus-name test below, so abort accepts --trace alone. For send, command is null,
    // but the ternary never reads it.
    const unsigned allowed = form.abort_ ? 0u : (is_send ? kControl : command->groups | kControl);

    std::map<std::string, std::string> values;  // option -> value
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Bare words are items only for send, e.g. 'send TranCode=Sale Memo=x'; every other
        // command requires options to start with --.
        if (word.compare(0, 2, "--") != 0) {
            if (!is_send) {
                error = form.command_ + ": unexpected word (options start with --)";
                return false;
            }
            Item item;
            if (!ParseItemWord(word, item, error)) return false;
            form.items_.push_back(item);
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        bool has_value = false;
        // Both '--amount=5.00' and '--amount 5.00' are accepted; the '=' form marks the value as
        // explicit, which a switch rejects.
        const std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        const OptionDef* option = FindOption(name);
        if (option == nullptr || (option->groups & (form.abort_ ? kControl : allowed)) == 0 ||
            (form.abort_ && name != "trace")) {
            error = form.command_ + ": option --" + name + " does not apply";
            return false;
        }
        if (option->flag_value != nullptr) {
            if (has_value) {
                error = form.command_ + ": option --" + name + " takes no value";
                return false;
            }
            value = option->flag_value;
        } else if (!has_value) {
            if (i + 1 >= words.size()) {
                error = form.command_ + ": option --" + name + " needs a value";
                return false;
            }
            // The next word is taken as the value whatever it looks like, so '--memo --x' sets
            // Memo to '--x'.
            value = words[++i];
        }
        // --item, --trace and --abort-after-queued may repeat, and the last trace wins; every
        // other option is stored once in `values`.
        if (name == "item") {
            Item item;
            if (!ParseItemWord(value, item, error)) {
                error = form.command_ + ": --item " + error;
                return false;
            }
            form.extra_items_.push_back(item);
        } else if (name == "trace") {
            form.trace_ = value;
        } else if (name == "abort-after-queued") {
            form.abort_after_queued_ = true;
        } else {
            if (values.count(name) != 0) {
                error = form.command_ + ": option --" + name + " given twice";
                return false;
            }
            values[name] = value;
        }
    }
    // Checked after all words, so a trace given to any subcommand, abort included, is refused if
    // it holds a control character.
    if (!LaneProtocol::ValidTrace(form.trace_)) {
        error = form.command_ + ": the trace text holds a control character";
        return false;
    }
    if (is_send) {
        // send needs at least one item, either a bare word or an --item.
        if (form.items_.empty() && form.extra_items_.empty()) {
            error = "send: no NAME=VALUE items given";
            return false;
        }
        return true;
    }
    if (form.abort_) return true;

    // need writes the error before returning false, so a chain of need calls stops at the first
    // missing option and reports it.
    auto has = [&](const char* o) { return values.count(o) != 0; };
    auto need = [&](const char* o) {
        if (has(o)) return true;
        error = form.command_ + ": --" + std::string(o) + " is required";
        return false;
    };
    if (!need("merchant")) return false;
    const unsigned g = command->groups;
    if (g & kCard) {
        // Card data is either track 2 or account number with expiry; mixing the two is refused.
        if (has("track2") && (has("acct") || has("exp"))) {
            error = form.command_ + ": give either --track2 or --acct with --exp, not both";
            return false;
        }
        // need may already have set an error for acct or exp; it is replaced by the combined card
        // message.
        if (!has("track2") && !(need("acct") && need("exp"))) {
            error = form.command_ + ": card data is required: --acct N --exp MMYY, or --track2 T";
            return false;
        }
    }
    if (g & kDebit) {
        if (!need("track2") || !need("pin-block") || !need("dervd-key")) return false;
    }
    if (g & kRecord) {
        if (!need("record-no")) return false;
    }
    // Every command with an amount or debit group (sale, debit-sale, return, void, preauth,
    // capture) needs --amount; balance has neither and gets its fixed amount below.
    if ((g & (kAmount | kDebit)) && !need("amount")) return false;

    std::string code = command->code;
    // --of-return is a switch stored as "", so its presence alone turns the void into a void of a
    // return.
    if (has("of-return")) code = "VoidReturnByRecordNo";
    // preauth without --authorize sends Authorize equal to the purchase amount, e.g. --amount
    // 12.50 gives Authorize=12.50.
    if (form.command_ == "preauth" && !has("authorize")) values["authorize"] = values["amount"];
    if (form.command_ == "balance") values["amount"] = "0.00";  // required by the server, not used
    // A ClientID is sent for every table-driven command, with a default when none is given.
    if (!has("client-id")) values["client-id"] = "vendrix-lane";

    // The three header items come first, then option items in kOptions order, whatever order the
    // options were typed in.
    form.items_.push_back({"TStream", command->stream});
    form.items_.push_back({"TranType", command->type});
    form.items_.push_back({"TranCode", code});
    form.auto_numbers_ = (g & kNumbers) != 0;
    form.has_invoice_ = has("invoice");
    form.has_ref_ = has("ref");
    for (const auto& o : kOptions) {
        // Entries with a null item (of-return, trace, item, abort-after-queued) add no item
        // themselves.
        if (o.item == nullptr) continue;
        auto it = values.find(o.option);
        if (it != values.end()) {
            form.items_.push_back({o.item, it->second});
        } else if (form.auto_numbers_ && (std::string(o.option) == "invoice" || std::string(o.option) == "ref")) {
            form.items_.push_back({o.item, std::string()});  // numbered by Realize
        }
    }
    return true;
}

LaneRequest LaneRequestForm::Realize(std::uint64_t sequence) const {
    LaneRequest request;
    request.trace = trace_;
    request.abort = abort_;
    request.abort_after_queued = abort_after_queued_;
    request.items = items_;
    // Only placeholders are numbered: with sequence 42 and no --invoice, InvoiceNo becomes "42",
    // while a given --ref keeps its value.
    if (auto_numbers_) {
        const std::string number = std::to_string(sequence);
        for (auto& [name, value] : request.items) {
            if ((name == "InvoiceNo" && !has_invoice_) || (name == "RefNo" && !has_ref_)) value = number;
        }
    }
    // Extras apply after numbering, so --item InvoiceNo=X overrides an automatic number; every
    // same-named item is replaced, and a name not yet present is appended at the end.
    for (const auto& extra : extra_items_) {
        bool replaced = false;
        for (auto& item : request.items) {
            if (item.first == extra.first) {
                item.second = extra.second;
                replaced = true;
            }
        }
        if (!replaced) request.items.push_back(extra);
    }
    return request;
}

std::string LaneRequestForm::Usage() {
    std::string text;
    for (const auto& c : kCommands) {
        std::string name = c.name;
        // resize pads each name to 16 characters so the descriptions line up; a longer name would
        // be cut.
        name.resize(16, ' ');
        text += "  " + name + c.help + "\n";
    }
    text += "  send            NAME=VALUE ... : exactly these items, nothing added\n";
    text += "  abort           a kind \"A\" message: cancels this lane's queued requests; no reply\n";
    return text;
}

bool SplitScriptLine(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool in_word = false;
    bool quoted = false;
    // A quote may open mid-word and joins its neighbours: ab"c d"e is the single word 'abc de',
    // and "" yields an empty word because the opening quote sets in_word.
    for (char c : line) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (quoted) return false;
    if (in_word) words.push_back(word);
    return true;
}

}  // namespace vendrix::lane
