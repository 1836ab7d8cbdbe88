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
#include "batch/ReversalJournalStore.h"
#include "support/PowerLossVfs.h"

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
    virtual void CloseAll() {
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

    // A new, empty database.
    void Fresh() {
        CloseAll();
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
    // as well), after the run, and after an I/O error at each write or sync; each time the
    // server starts again on what the disk kept and `verify` judges it.
    void EveryFault(const Drive& drive, const Verify& verify, const std::function<void()>& prepare = {}) {
        Fresh();
        StartAll();
        if (prepare) prepare();
        vfs_->ResetCounts();
        Seen clean;
        drive(clean);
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
            if (fault.failWrite != 0) vfs_->FailWrite(fault.failWrite, fault.writeCode);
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
}

}  // namespace
}  // namespace vendrix::test
