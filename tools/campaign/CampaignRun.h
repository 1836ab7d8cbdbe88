#pragma once
#include <cstdint>
#include <string>

#include "tools/campaign/CampaignChecker.h"

namespace vendrix::campaign {

struct CampaignOptions {
    std::string dir;        // the site; made when missing, must be empty otherwise
    std::string bin_dir;    // where vendrix and vendrix-hostsim are
    double minutes = 1.0;
    int lanes = 4;
    std::uint64_t seed = 1;
    bool disk_faults = true;  // only as root (a tmpfs under the database); skipped with a note otherwise
};

struct CampaignResult {
    bool ran = false;         // the site came up and the schedule ran
    std::string error;        // why it did not
    std::string summary;      // the one summary line
    CheckReport report;
};

// Prepares the site (secrets, test CA, configuration, parameters pointing at the simulator),
// starts the simulator and the server, runs the lanes and the fault schedule for the given time,
// then heals everything, closes the batch once more, stops the site and checks it. Progress goes
// to stdout. Blocks for the whole run.
CampaignResult RunCampaign(const CampaignOptions& options);

}  // namespace vendrix::campaign
