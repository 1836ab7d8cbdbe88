// Power cuts at every sync of the batch writer, the reversal journal and the batch close, and I/O
// errors at every write and sync: after the restart, what a lane was told still holds, a debit
// sale is either recorded or journaled, a journaled reversal is kept until the host has answered
// it, and the file is whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BatchTestSupport.h"
#include "batch/BatchClose.h"
#include "batch/ReversalJournalStore.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "host/ClientRefGenerator.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "host/SecurityProvider.h"
#include "support/PowerLossVfs.h"
#include "support/TestCertificates.h"
#include "tools/hostsim/HostSimServer.h"

namespace vendrix::test {
namespace {

using Loss = PowerLossVfs::Loss;

// What the test saw of an operation before the power went.
struct Seen {
    bool approved = false;         // the lane was told "Approved" (the writer recorded the sale)
    bool failed = false;           // the lane was told an error
    std::size_t reversalsQueued = 0;
    std::int64_t intent = 0;       // the journal took the sale's intent
    std::int64_t reversal = 0;     // the journal took the reversal
    bool answered = false;         // the host answered the reversal
    bool removed = false;          // and the journal let it go
    bool closed = false;           // the lane was told "Batch Closed."
    bool hostAccepted = false;     // the host took the settlement's trailer
};

// How one run is disturbed; without a cut the power goes after the run.
struct Fault {
    std::string name;
    int cutAtSync = 0;
    bool afterSync = false;
    Loss loss = Loss::Unsynced;
    int failWrite = 0;
    int writeCode = SQLITE_IOERR_WRITE;
    int failSync = 0;
    bool lasting = false;  // the write failure lasts, as on a full disk
    bool Cuts() const { return cutAtSync != 0; }
};

class PowerLossTest : public WriterFixture {
protected:
    using Drive = std::function<void(Seen&)>;
    using Verify = std::function<void(const Seen&, const Fault&)>;

    void SetUp() override {
        vfs_ = std::make_unique<PowerLossVfs>();
        WriterFixture::SetUp();
    }

    void TearDown() override {
        CloseAll();
        WriterFixture::TearDown();
        vfs_.reset();
    }

    // The server's own connections, and the test's reader, all closed as at a stop.
    void CloseAll() {
        if (writer_) writer_->Stop();
        writer_.reset();
        journal_.reset();
        reader_.Close();
    }

    virtual void StartServerWriter() { StartWriter(); }

    void StartAll() {
        reader_.Open(path_, 8);
        StartServerWriter();
        journal_ = std::make_unique<ReversalJournalStore>(SharedCrypto(), *log_);
        ASSERT_TRUE(journal_->Open(path_));
    }

    // What a test keeps beside the database, cleared for a new one.
    virtual void ClearBeside() {}

    // A new, empty database.
    void Fresh() {
        CloseAll();
        ClearBeside();
        std::filesystem::remove_all(dir_.path() + "/" + kDatabaseDirectory);
        vfs_->Forget();
        kvCDatabase setup;
        std::string error;
        ASSERT_TRUE(CreateOrVerifyDatabase(setup, path_, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                           kDatabaseAddLetter, dir_.path()))
            << error;
    }

    // Runs `drive` undisturbed to count its syncs and writes, then once per fault: the power goes
    // at each sync (before or after it, losing what was not synced, or tearing the last write
    // as well), or after the run, which also follows an I/O error at each write (once, or
    // lasting as a full disk) and at each sync; each time the server starts again on what the
    // disk kept and `verify` judges it.
    void EveryFault(const Drive& drive, const Verify& verify, const std::function<void()>& prepare = {}) {
        Fresh();
        StartAll();
        if (prepare) prepare();
        vfs_->ResetCounts();
        drive(clean_);
        const int syncs = vfs_->Syncs();
        const int writes = vfs_->Writes();
        ASSERT_GT(writes, 0);

        std::vector<Fault> faults;
        for (Loss loss : {Loss::Unsynced, Loss::TornLast}) {
            const std::string how = loss == Loss::Unsynced ? " losing the unsynced writes" : " tearing the last write";
            faults.push_back(Fault{"cut after the run" + how, 0, false, loss});
            for (int k = 1; k <= syncs; ++k) {
                for (bool after : {false, true}) {
                    faults.push_back(Fault{"cut " + std::string(after ? "after" : "before") + " sync " +
                                               std::to_string(k) + how,
                                           k, after, loss});
                }
            }
        }
        for (int n = 1; n <= writes; ++n) {
            faults.push_back(Fault{"EIO at write " + std::to_string(n), 0, false, Loss::Unsynced, n});
            faults.push_back(
                Fault{"ENOSPC at write " + std::to_string(n), 0, false, Loss::Unsynced, n, SQLITE_FULL});
            faults.push_back(Fault{"disk full from write " + std::to_string(n), 0, false, Loss::Unsynced, n,
                                   SQLITE_FULL, 0, true});
        }
        for (int n = 1; n <= syncs; ++n) {
            faults.push_back(Fault{"EIO at sync " + std::to_string(n), 0, false, Loss::Unsynced, 0, 0, n});
        }

        for (const Fault& fault : faults) {
            SCOPED_TRACE(fault.name);
            Fresh();
            StartAll();
            if (prepare) prepare();
            vfs_->ResetCounts();
            if (fault.Cuts()) vfs_->CutAtSync(fault.cutAtSync, fault.afterSync);
            if (fault.failWrite != 0) vfs_->FailWrite(fault.failWrite, fault.writeCode, fault.lasting);
            if (fault.failSync != 0) vfs_->FailSync(fault.failSync);
            const std::size_t reversalsBefore = reversals_.Requests().size();
            Seen seen;
            drive(seen);
            seen.reversalsQueued = reversals_.Requests().size() - reversalsBefore;
            if (!fault.Cuts()) vfs_->CutNow();
            CloseAll();
            vfs_->Restart(fault.loss);
            StartAll();
            if (HasFatalFailure()) return;
            EXPECT_EQ(Scalar("SELECT group_concat(integrity_check) AS v FROM pragma_integrity_check"), "ok");
            verify(seen, fault);
            if (HasFatalFailure()) return;
        }
    }

    CRequest Answer(const CRequest& approved, Seen& seen) {
        const CRequest out = Submit(approved, RequestState::Approved, {RequestState::Recorded, RequestState::Failed});
        seen.approved = out.state == RequestState::Recorded;
        seen.failed = out.state == RequestState::Failed;
        return out;
    }

    static CRequest DebitSale(const std::string& cents, const std::string& authCode) {
        CRequest r;
        r.kind = RequestKind::Rejected;
        r.tStream = "Transaction";
        r.tranCodeId = TranCodeId::DebitSale;
        r.tranCodeName = CRequest::TranCodeName(TranCodeId::DebitSale);
        r.cardClass = kCardClassDebit;
        r.cardType = "Debit";
        r.accountNumber = "6011000990139424";
        r.trackData = "6011000990139424=2512";
        r.pinBlock = "0123456789ABCDEF";
        r.derivedKey = "FFFF9876543210E00001";
        r.purchase = r.authorize = cents;
        r.hostAuthCode = r.requestAuthCode = authCode;
        r.refNoOut = "654321";
        r.recordNo = "00000";
        r.clientLabel = "lane-3";
        return r;
    }

    int Rows(const std::string& authCode) {
        return std::atoi(Scalar("SELECT count(*) AS v FROM BATCH WHERE AuthCode = ?", {kvVariant(authCode)}).c_str());
    }
    int JournalRows(std::int64_t id, const char* kind = nullptr) {
        std::string sql = "SELECT count(*) AS v FROM REVERSAL_JOURNAL WHERE Id = ?";
        if (kind != nullptr) sql += std::string(" AND Kind = '") + kind + "'";
        return std::atoi(Scalar(sql, {kvVariant(static_cast<std::int64_t>(id))}).c_str());
    }

    std::unique_ptr<PowerLossVfs> vfs_;
    std::unique_ptr<ReversalJournalStore> journal_;
    Seen clean_;  // what the undisturbed run saw
};

TEST_F(PowerLossTest, ApprovedCreditSaleIsInTheBatchOnceIfTheLaneHeardOfIt) {
    EveryFault(
        [&](Seen& seen) { Answer(ApprovedSale("4111111111111111", "1000", "AP0001"), seen); },
        [&](const Seen& seen, const Fault& fault) {
            const int rows = Rows("AP0001");
            EXPECT_LE(rows, 1);
            if (seen.approved) {
                EXPECT_EQ(rows, 1);
            }
            if (!fault.Cuts()) {
                // The server lived through the error: an error answer means not in the batch
                // and the approval given back.
                EXPECT_TRUE(seen.approved || seen.failed);
                if (seen.failed) {
                    EXPECT_EQ(rows, 0);
                    EXPECT_EQ(seen.reversalsQueued, 1u);
                }
            }
        });
    EXPECT_TRUE(clean_.approved);
}

TEST_F(PowerLossTest, DebitSaleIsRecordedOrJournaledNeverBothNeverNeither) {
    EveryFault(
        [&](Seen& seen) {
            CRequest sale = DebitSale("2500", "AP2001");
            seen.intent = journal_->RecordIntent(sale);
            if (seen.intent == 0) return;  // the sale is not sent without its intent
            sale.journalId = seen.intent;
            Answer(sale, seen);
        },
        [&](const Seen& seen, const Fault& fault) {
            const int rows = Rows("AP2001");
            EXPECT_LE(rows, 1);
            if (seen.intent == 0) {
                EXPECT_EQ(rows, 0);
                return;
            }
            const int journaled = JournalRows(seen.intent);
            EXPECT_EQ(rows + journaled, 1) << "rows " << rows << ", journal entries " << journaled;
            if (seen.approved) {
                EXPECT_EQ(rows, 1);
            }
            if (!fault.Cuts()) {
                EXPECT_TRUE(seen.approved || seen.failed);
                if (seen.failed) {
                    EXPECT_EQ(journaled, 1);
                    EXPECT_EQ(seen.reversalsQueued, 1u);
                }
            }
        });
    EXPECT_TRUE(clean_.approved);
}

TEST_F(PowerLossTest, JournaledReversalIsKeptUntilTheHostAnswered) {
    EveryFault(
        [&](Seen& seen) {
            const CRequest sale = DebitSale("4100", "AP3001");
            seen.intent = journal_->RecordIntent(sale);
            if (seen.intent == 0) return;
            // The host did not answer the sale: its reversal takes over the intent.
            CRequest reversal = sale;
            reversal.tranCodeId = TranCodeId::DebitReversal;
            reversal.reversalAttempt = 1;
            reversal.journalId = seen.intent;
            seen.reversal = journal_->RecordReversal(reversal, "HostTimeoutOnResponse");
            if (seen.reversal == 0) return;
            // The host answered the reversal.
            seen.answered = true;
            seen.removed = journal_->Remove(seen.reversal);
        },
        [&](const Seen& seen, const Fault&) {
            if (seen.intent == 0) return;
            std::vector<JournalEntry> entries;
            ASSERT_TRUE(journal_->Load(entries));
            EXPECT_LE(entries.size(), 1u);
            if (seen.removed) {
                EXPECT_TRUE(entries.empty());
            } else if (seen.answered) {
                // Its removal failed: the entry may be gone or still there for another attempt.
            } else if (seen.reversal != 0) {
                ASSERT_EQ(entries.size(), 1u);
                EXPECT_FALSE(entries[0].intent);
                EXPECT_EQ(entries[0].request.tranCodeId, TranCodeId::DebitReversal);
                EXPECT_EQ(entries[0].request.pinBlock, "0123456789ABCDEF");
            } else {
                ASSERT_EQ(entries.size(), 1u);  // the intent, or the reversal it became
                EXPECT_EQ(entries[0].id, seen.intent);
            }
        });
    EXPECT_TRUE(clean_.removed);
}

// The batch close over Datawire against the host simulator, cut at every sync of its settlement
// record, its acceptance and the close: after the restart (and its settlement recovery) the
// batch is either wholly open or wholly closed, and closed when the lane heard so.
class PowerLossCloseTest : public PowerLossTest {
protected:
    void SetUp() override {
        PowerLossTest::SetUp();
        ASSERT_TRUE(provider_.Start(SimCertificates::Get().ca_file)) << provider_.LastErrorText();
        ParameterStore store = params_.Snapshot();
        for (const auto& [n, v] : std::initializer_list<std::pair<unsigned, std::string>>{
                 {kMerchantId, "445566778899"},
                 {kTerminalId, "000001"},
                 {kDatawireId, "00011122233344455566"},
                 {kVerifySslCertificate, "Y"},
                 {kIpConnectTimeout, "2"},
                 {kTransportMethod, "0"}}) {
            ASSERT_TRUE(store.SetValue(n, v));
        }
        params_.Replace(store);
        link_ = std::make_unique<HostLink>(
            HostLinkContext{provider_, params_, hosts_, shutdown_, nullptr, *log_, ticks_, ticks_});
        hostsim::HostSimOptions options;
        options.cert_pem = SimCertificates::Get().server.CertificatePem();
        options.key_pem = SimCertificates::Get().server.KeyPem();
        sim_ = std::make_unique<hostsim::HostSimServer>(std::move(options));
        std::string error;
        ASSERT_TRUE(sim_->Start(error)) << error;
        hosts_.SetHosts(sim_->HostText(), "", "", "");
        ClearBeside();
        vfs_->OnSync([this] {
            std::lock_guard lock(syncMutex_);
            acceptedBySync_.push_back(TrailerAtHost());
        });
    }

    void TearDown() override {
        PowerLossTest::TearDown();
        if (sim_) sim_->Stop();
    }

    std::string CriticalFile() const { return dir_.path() + "/CriticalInfo.Dat"; }

    // Whether the host held the accepted trailer when each sync of the run began.
    bool TrailerAtHost() const {
        for (const auto& r : sim_->Requests())
            if (r.payload.rfind("B.99", 0) == 0) return true;
        return false;
    }

    bool AcceptedBySync(int k) {
        std::lock_guard lock(syncMutex_);
        return acceptedBySync_.size() >= static_cast<std::size_t>(k) && acceptedBySync_[k - 1];
    }

    void ClearBeside() override {
        std::filesystem::remove(CriticalFile());
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), CriticalFile(), *log_);
    }

    void StartServerWriter() override {
        DataWriterSetup setup;
        setup.registry = &registry_;
        setup.counters = &counters_;
        setup.crypto = &SharedCrypto();
        setup.parameters = &params_;
        setup.log = log_.get();
        setup.reversals = &reversals_;
        setup.clock = [] { return kNow; };
        setup.baseDirectory = dir_.path();
        const BatchCloseContext close{*link_, refs_, *critical_, params_, shutdown_, nullptr, &counters_, 250};
        setup.batchClose = MakeBatchCloseHandler(close);
        setup.recoverSettlement = MakeSettlementRecovery(close);
        writer_ = std::make_unique<DataWriter>(setup);
        ASSERT_TRUE(writer_->Start()) << writer_->ErrorText();
    }

    CRequest CloseBatch() {
        CRequest r;
        r.kind = RequestKind::Rejected;
        r.tStream = "Admin";
        r.tranCodeId = TranCodeId::BatchClose;
        r.tranCodeName = CRequest::TranCodeName(TranCodeId::BatchClose);
        r.cardClass = kCardClassBatch;
        r.clientLabel = "lane-9";
        return Submit(r, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    }

    SecurityProvider provider_;
    ParameterHolder params_;
    HostList hosts_;
    MonotonicTicks ticks_;
    Event shutdown_{Event::Mode::Manual};
    ClientRefGenerator refs_{[] { return kNow; }};
    std::unique_ptr<HostLink> link_;
    std::unique_ptr<CriticalStopRecord> critical_;
    std::unique_ptr<hostsim::HostSimServer> sim_;
    std::mutex syncMutex_;
    std::vector<bool> acceptedBySync_;  // one per sync since the batch was recorded
};

TEST_F(PowerLossCloseTest, BatchIsWhollyOpenOrWhollyClosed) {
    const char* const kSales[] = {"AP0001", "AP0002", "AP0003"};
    EveryFault(
        [&](Seen& seen) {
            const CRequest out = CloseBatch();
            seen.closed = out.state == RequestState::Recorded && out.adminSuccess;
            seen.hostAccepted = TrailerAtHost();
        },
        [&](const Seen& seen, const Fault& fault) {
            const int open = std::atoi(Scalar("SELECT count(*) AS v FROM BATCH WHERE IsOpen = 1").c_str());
            const int closed = std::atoi(Scalar("SELECT count(*) AS v FROM BATCH WHERE IsOpen = 0").c_str());
            const int recorded = std::atoi(Scalar("SELECT count(*) AS v FROM SETTLEMENT").c_str());
            const int accepted = std::atoi(Scalar("SELECT count(*) AS v FROM SETTLEMENT WHERE Accepted = 1").c_str());
            EXPECT_TRUE((open == 3 && closed == 0) || (open == 0 && closed == 3)) << open << " open, " << closed
                                                                                   << " closed";
            if (closed == 3) {
                EXPECT_EQ(recorded, 0);
                EXPECT_EQ(writer_->BatchNumber(), 2);
                EXPECT_EQ(Scalar("SELECT group_concat(DISTINCT Status) AS v FROM BATCH"), "X");
            } else {
                // An accepted settlement left open would have been closed by the start.
                EXPECT_EQ(accepted, 0);
                EXPECT_EQ(writer_->BatchNumber(), 1);
            }
            if (seen.closed) {
                EXPECT_EQ(closed, 3);
            }
            // The first sync after the host's acceptance is its record's: from then on a start
            // closes the batch without a second upload.
            if (fault.Cuts() && fault.afterSync && AcceptedBySync(fault.cutAtSync)) {
                EXPECT_EQ(closed, 3);
            }
            if (!fault.Cuts() && seen.hostAccepted && closed != 3) {
                // The server lived: an acceptance it could not keep stops further closes.
                EXPECT_TRUE(critical_->IsSet());
            }
        },
        [&] {
            for (const char* auth : kSales) Record(ApprovedSale("4111111111111111", "1000", auth));
            sim_->ClearRequests();
            std::lock_guard lock(syncMutex_);
            acceptedBySync_.clear();
        });
    EXPECT_TRUE(clean_.closed);
}

}  // namespace
}  // namespace vendrix::test
