#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/lane/LaneClient.h"

namespace vendrix::lane {

// One request as the user described it: a subcommand with its options, or raw items. Becomes a
// LaneRequest with Realize, which fills an automatic InvoiceNo and RefNo when none was given.
// A value type; Parse and Realize are pure and may run on any thread.
class LaneRequestForm {
public:
    // Parses "SUBCOMMAND [options]" or "send NAME=VALUE ...". On failure `error` is one line
    // naming the bad word (never an item's value).
    static bool Parse(const std::vector<std::string>& words, LaneRequestForm& form, std::string& error);

    // The request for the run's `sequence`-th use of this form; `sequence` numbers the
    // automatic InvoiceNo and RefNo.
    LaneRequest Realize(std::uint64_t sequence) const;

    const std::string& Command() const { return command_; }
    bool IsAbort() const { return abort_; }

    // The subcommands with a one-line description each, for --help.
    static std::string Usage();

private:
    std::string command_;
    std::vector<Item> items_;
    std::vector<Item> extra_items_;  // --item NAME=VALUE: replaces a same-named item or is appended
    bool auto_numbers_ = false;      // a transaction without --invoice / --ref gets them numbered
    bool has_invoice_ = false;
    bool has_ref_ = false;
    bool abort_ = false;
    bool abort_after_queued_ = false;
    std::string trace_;
};

// Splits one script line into words: blanks separate, double quotes group (no escapes).
// False on an unterminated quote.
bool SplitScriptLine(const std::string& line, std::vector<std::string>& words);

}  // namespace vendrix::lane
