// The benchmark's yardstick against the real host simulator over TLS: it must measure what it
// says (resumed exchanges of a real sale, every one answered), or the figure it gives is wrong.
#include <gtest/gtest.h>

#include <string>

#include "tools/floor/FloorProbe.h"
#include "tools/hostsim/FdmsMessage.h"
#include "tools/hostsim/HostSimServer.h"
#include "support/TestCertificates.h"

namespace vendrix::hostsim {
namespace {

using bench::FloorProbe;
using bench::ProbeResult;

TEST(FloorProbeTest, ExchangesResumeAndCarryAnApprovableSale) {
    HostSimServer sim(vendrix::testing::SimOptions(vendrix::test::SimCertificates::Get().server));
    std::string error;
    ASSERT_TRUE(sim.Start(error)) << error;

    FloorProbe::HostTarget target;
    target.port = sim.Port();
    const ProbeResult r = FloorProbe::HostExchange(target, 5);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.operations, 5);
    EXPECT_EQ(r.resumed, 5);  // counted exchanges never pay for a full handshake
    EXPECT_GT(r.cpu_ms_per_op, 0.0);

    // Every exchange (the warm-up ones too) carried the same $1.00 authorization.
    const auto seen = sim.Requests();
    ASSERT_FALSE(seen.empty());
    for (const RecordedRequest& rec : seen) {
        EXPECT_EQ(rec.request, "transaction");
        EXPECT_EQ(rec.did, target.did);
        const HostMessage message = ParseHostMessage(rec.payload);
        EXPECT_EQ(message.kind, HostMessage::Kind::Authorization);
        EXPECT_EQ(message.Amount(), 100);
    }
    sim.Stop();

    // No host: a clear failure, not a figure.
    const ProbeResult gone = FloorProbe::HostExchange(target, 1);
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.error.find("cannot connect"), std::string::npos) << gone.error;
}

TEST(FloorProbeTest, RsaDecryptionRoundTrips) {
    const ProbeResult r = FloorProbe::RsaDecrypt(2);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.operations, 2);
}

}  // namespace
}  // namespace vendrix::hostsim
