// vendrix-campaign: a whole site under a seeded schedule of faults, then a check that no money
// was lost and no card data was left in clear.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/campaign/CampaignLanes.h"
#include "tools/campaign/CampaignRun.h"
#include "tools/campaign/FaultSchedule.h"

namespace {

// Printed on stdout by --help; BadUse only points to it.
const char* kUsage =
    "usage: vendrix-campaign [--minutes M] [--lanes N] [--seed S] [--dir DIR] [--bin DIR] [--no-disk]\n"
    "       vendrix-campaign --schedule [--minutes M] [--seed S] [--no-disk]\n"
    "       vendrix-campaign --check DIR\n"
    "\n"
    "Prepares a site in DIR (default: a new directory under /tmp), starts vendrix-hostsim and\n"
    "vendrix (service mode), runs N lanes (default 4) for M minutes (default 1, fractions allowed)\n"
    "under faults drawn from the seed S (default: from the clock; printed): host faults through\n"
    "the simulator's rules, host outages, SIGKILL, SIGTERM and SIGHUP of the server (also during a\n"
    "batch close), lanes that disconnect, abort and reconnect, and as root a full disk under the\n"
    "database (--no-disk leaves it out). Then the host is healed, the batch closed, the site\n"
    "stopped and checked. Prints one CAMPAIGN line and one VIOLATION line per fault found; exits\n"
    "1 on any violation, 2 when the campaign could not run.\n"
    "--schedule prints the faults the seed draws, and runs nothing. --check DIR checks a finished\n"
    "site again. --bin names where vendrix and vendrix-hostsim are\n"
    "(default: beside this program).\n";

// Reports misuse on stderr and returns 2, the status a campaign that could not run also gets.
int BadUse(const std::string& reason) {
    std::fprintf(stderr, "vendrix-campaign: %s (try --help)\n", reason.c_str());
    return 2;
}

// Prints the summary, then each violation, lapsed entry and note; only violations decide the
// result, so lapsed entries or notes alone still return 0.
int Report(const std::string& summary, const vendrix::campaign::CheckReport& report) {
    std::printf("%s\n", summary.c_str());
    for (const auto& v : report.violations) std::printf("%s\n", v.Line().c_str());
    for (const auto& v : report.lapsed) std::printf("%s\n", v.Line("LAPSED").c_str());
    for (const auto& n : report.notes) std::printf("NOTE %s\n", n.c_str());
    return report.violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vendrix::campaign;
    CampaignOptions options;
    // Clock-based default kept below 1000000; a --seed replaces it, and the seed is printed before
    // the run so the same schedule can be drawn again.
    options.seed = static_cast<std::uint64_t>(::time(nullptr)) % 1000000;
    std::string check_dir;
    bool print_schedule = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The following argument, or null at the end; only options that take a value consume it,
        // through the ++i in their own branch.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--no-disk") {
            options.disk_faults = false;
        } else if (arg == "--schedule") {
            print_schedule = true;
        } else if (arg != "--minutes" && arg != "--lanes" && arg != "--seed" && arg != "--dir" && arg != "--bin" &&
                   arg != "--check") {
            return BadUse("unknown option " + arg);
        } else if (!v) {
            return BadUse(arg + " needs a value");
        } else if (arg == "--minutes") {
            // atof gives 0 for text that is not a number, so "--minutes x" is refused by the check
            // below.
            options.minutes = std::atof(v);
            if (options.minutes <= 0) return BadUse("--minutes needs a positive number");
            ++i;
        } else if (arg == "--lanes") {
            options.lanes = std::atoi(v);
            if (options.lanes < 1) return BadUse("--lanes needs a number from 1");
            ++i;
        } else if (arg == "--seed") {
            options.seed = std::strtoull(v, nullptr, 10);
            ++i;
        } else if (arg == "--dir") {
            options.dir = v;
            ++i;
        } else if (arg == "--bin") {
            options.bin_dir = v;
            ++i;
        } else if (arg == "--check") {
            check_dir = v;
            ++i;
        }
    }
    namespace fs = std::filesystem;
    // Handled before --check and before any run: with both given, only the schedule is printed.
    if (print_schedule) {
        // Disk faults as a root run would have them.
        for (const auto& e : DrawSchedule(options.seed, options.minutes, options.disk_faults))
            std::printf("%8.1fs %s%s\n", e.at_ms / 1000.0, e.name.empty() ? "(end or BatchClose)" : e.name.c_str(),
                        e.rules.empty() ? "" : (" rules: " + e.rules[0]).c_str());
        return 0;
    }
    if (!check_dir.empty()) {
        CheckInputs in;
        in.site_dir = check_dir;
        in.host_record = check_dir + "/hostsim-requests.log";
        in.lane_replies = check_dir + "/lane-replies.log";
        // Fallback name; the loop below replaces it with a .db file in CORVANE_DB, the last one
        // the listing yields when there are several.
        in.database = check_dir + "/CORVANE_DB/Cardnet Voru_5_07_20-0001R.db";
        std::error_code ec;
        // The error_code form keeps a missing directory from throwing; nothing is iterated and the
        // fallback stays.
        for (const auto& e : fs::directory_iterator(check_dir + "/CORVANE_DB", ec))
            if (e.path().extension() == ".db") in.database = e.path().string();
        in.card_data = {kCreditAccount, kDebitAccount, kDebitTrack, kPinBlock};
        return Report("CHECK " + check_dir, CheckCampaign(in));
    }
    if (options.bin_dir.empty()) {
        std::error_code ec;
        // With no --bin, the directory of this program's own executable from /proc/self/exe; on
        // failure ec is set and the path comes out empty.
        options.bin_dir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    }
    const bool own_dir = options.dir.empty();
    if (own_dir) {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char name[] = "/tmp/vendrix-campaign-XXXXXX";
        if (!::mkdtemp(name)) return BadUse("cannot make a directory under /tmp");
        options.dir = name;
    }
    std::printf("campaign: seed %llu\n", static_cast<unsigned long long>(options.seed));
    // Flushed so the seed is on stdout before the run starts, however the run ends.
    std::fflush(stdout);
    const CampaignResult result = RunCampaign(options);
    if (!result.ran) {
        std::fprintf(stderr, "vendrix-campaign: %s\n", result.error.c_str());
        return 2;
    }
    const int status = Report(result.summary, result.report);
    // A directory of its own goes when all was well; otherwise it stays for a look.
    std::error_code ec;
    // Only a directory this program made is removed, and only on status 0; a --dir given by the
    // user is kept and named.
    if (own_dir && status == 0) fs::remove_all(options.dir, ec);
    else std::printf("site kept in %s\n", options.dir.c_str());
    return status;
}
