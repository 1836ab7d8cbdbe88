// Readers never break the writer: one lane asking for the batch totals back to back (each
// answer read on the session's own connection) while several lanes sell. Every sale is
// approved and stored once; no lane hears "Database Error."
#include <atomic>
#include <set>
#include <thread>

#include "E2eSite.h"

namespace vendrix::e2e {
namespace {

class BatchSummaryUnderLoadTest : public E2eTest {
protected:
    void SetUp() override { StartSite(); }
};

TEST_F(BatchSummaryUnderLoadTest, SalesAreStoredWhileTotalsAreReadBackToBack) {
    constexpr int kLanes = 4;
    constexpr int kSalesPerLane = 10;
    std::atomic<bool> selling{true};
    std::atomic<int> summaries{0};
    std::atomic<int> summary_errors{0};
    std::thread reader([&] {
        auto lane = OpenLane();
        while (selling) {
            const Outcome totals = lane->Send(Admin("BatchSummary"));
            if (totals.ok && totals.fields.status == "Success") {
                ++summaries;
            } else {
                ++summary_errors;
            }
        }
    });

    std::vector<std::thread> sellers;
    std::atomic<int> approved{0};
    std::vector<std::string> failures(kLanes);
    for (int l = 0; l < kLanes; ++l) {
        sellers.emplace_back([&, l] {
            auto lane = OpenLane();
            for (int i = 0; i < kSalesPerLane; ++i) {
                const std::string invoice = std::to_string(9000 + l * 100 + i);
                const Outcome sale = lane->Send(CreditSale("1.00", invoice));
                if (sale.ok && sale.fields.status == "Approved") {
                    ++approved;
                } else {
                    failures[l] += sale.fields.return_code + " " + sale.fields.text + " " + sale.error + "\n";
                }
            }
        });
    }
    for (auto& t : sellers) t.join();
    selling = false;
    reader.join();

    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
    EXPECT_EQ(approved.load(), kLanes * kSalesPerLane);
    EXPECT_GT(summaries.load(), 0);
    EXPECT_EQ(summary_errors.load(), 0);
    const std::vector<Row> rows = site_.Rows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kLanes * kSalesPerLane));
    std::set<std::string> invoices;
    for (const Row& r : rows) invoices.insert(r.at("InvoiceNo"));
    EXPECT_EQ(invoices.size(), rows.size());  // each approval stored once
    EXPECT_EQ(site_.LogCount("Database Error"), 0);
    EXPECT_EQ(site_.LogCount("Database Write Error"), 0);
}

}  // namespace
}  // namespace vendrix::e2e
