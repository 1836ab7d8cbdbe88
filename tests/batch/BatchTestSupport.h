#pragma once
// Shared pieces of the batch store tests: temporary directories, one started CryptoContext per
// test binary, a log in the temporary directory, and a running DataWriter on a real database
// file driven through the request registry the way the other threads drive it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "batch/DataWriter.h"
#include "batch/DatabaseVersioning.h"
#include "batch/EmbeddedScripts.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "db/kvCDatabase.h"
#include "db/kvCRecordset.h"
#include "log/ServerLog.h"
#include "support/TempDir.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ReversalSink.h"

namespace vendrix::test {

// Test-only secrets; a deployment gets random ones.
inline Secrets BatchTestSecrets() {
    Secrets s;
    s.passphrase_a = "batch test phrase A";
    s.passphrase_c = "batch test phrase C";
    s.stored_data_passphrase = "batch test stored-data text";
    s.bdk_hex = "0123456789ABCDEFFEDCBA9876543210";
    return s;
}

// One started context for the whole binary: key generation is slow.
inline CryptoContext& SharedCrypto() {
    static TempDir dir;
    static CryptoContext* context = [] {
        auto* c = new CryptoContext([](const std::string&) {});
        std::string error;
        if (!c->Start(dir.path() + "/vendrix.key", BatchTestSecrets(), &error)) {
            ADD_FAILURE() << "crypto start failed: " << error;
        }
        return c;
    }();
    return *context;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Records the reversals a writer queues.
class RecordingReversals : public ReversalSink {
public:
    void AddReversal(const CRequest& request, const std::string& reason) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reasons_.push_back(reason);
    }
    std::vector<std::string> Reasons() {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::vector<CRequest> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<CRequest> requests_;
    std::vector<std::string> reasons_;
};

// A fresh working directory with the database created; the writer is started by StartWriter so
// that a test can place rows first.
class WriterFixture : public ::testing::Test {
protected:
    static constexpr std::time_t kNow = 1709650800;  // a fixed time of day for rows and dates

    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::create_directories(dir_.path() + "/logs");
        log_ = std::make_unique<ServerLog>(dir_.path() + "/logs", "KLT");
        SharedCrypto();
        std::string error;
        kvCDatabase setup;
        ASSERT_TRUE(CreateOrVerifyDatabase(setup, path_, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                           kDatabaseAddLetter, dir_.path()))
            << error;
        reader_.Open(path_, 8);
    }

    void TearDown() override {
        if (writer_) writer_->Stop();
        writer_.reset();
        reader_.Close();
        if (log_) log_->Stop();
    }

    void StartWriter() {
        DataWriterSetup setup;
        setup.registry = &registry_;
        setup.counters = &counters_;
        setup.crypto = &SharedCrypto();
        setup.log = log_.get();
        setup.reversals = &reversals_;
        setup.journal = journal_;
        setup.clock = [] { return kNow; };
        setup.baseDirectory = dir_.path();
        if (busyTimeoutMs_ >= 0) setup.busyTimeoutMs = busyTimeoutMs_;
        if (periodMs_ != 0) setup.periodMs = periodMs_;
        writer_ = std::make_unique<DataWriter>(setup);
        ASSERT_TRUE(writer_->Start()) << writer_->ErrorText();
        ASSERT_EQ(writer_->Path(), path_);
    }

    // Registers `request` in `state` and waits (bounded) until it reaches one of `finals`.
    CRequest Submit(CRequest request, RequestState state, std::initializer_list<RequestState> finals) {
        request.state = state;
        EXPECT_EQ(registry_.Add(request), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        CRequest out;
        for (;;) {
            const std::uint64_t seen = registry_.Generation();
            if (!registry_.Get(request.requestId, out)) {
                ADD_FAILURE() << "request left the registry";
                return out;
            }
            for (RequestState f : finals) {
                if (out.state == f) {
                    registry_.Remove(request.requestId);
                    return out;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "request stuck in state " << static_cast<int>(out.state);
                registry_.Remove(request.requestId);
                return out;
            }
            registry_.WaitForChange(seen, 100);
        }
    }

    // An approved request as the host-answer interpretation leaves it, with its record number
    // drawn the same way (open sequence for Sale/Return/VoiceAuth/FSA, held for PreAuth).
    CRequest ApprovedRequest(TranCodeId code, const std::string& account, const std::string& purchase,
                             const std::string& authCode) {
        CRequest r;
        r.kind = RequestKind::Rejected;  // replies in clear: tests carry no session key
        r.tStream = "Transaction";
        r.tranCodeId = code;
        r.tranCodeName = CRequest::TranCodeName(code);
        r.accountNumber = account;
        r.expiry = "1228";
        r.cardType = "VISA";
        r.purchase = purchase;
        r.authorize = purchase;
        r.hostAuthCode = authCode;
        r.requestAuthCode = authCode;
        r.refNoOut = "REF" + authCode;
        r.hostMonthYear = "0305";
        r.hostTime = "1320";
        r.clientLabel = "lane-1";
        if (code == TranCodeId::PreAuth) r.recordNo = counters_.NextHeldRecordNo();
        else if (code == TranCodeId::Sale || code == TranCodeId::FsaSale) r.recordNo = counters_.NextOpenRecordNo();
        else r.recordNo = "00000";
        return r;
    }
    CRequest ApprovedSale(const std::string& account, const std::string& purchase, const std::string& authCode) {
        return ApprovedRequest(TranCodeId::Sale, account, purchase, authCode);
    }
    // Records `request` through the writer (from Approved) and returns its record number.
    std::string Record(const CRequest& request) {
        const CRequest out = Submit(request, RequestState::Approved, {RequestState::Recorded, RequestState::Failed});
        EXPECT_EQ(out.state, RequestState::Recorded);
        return out.recordNo;
    }
    // A request the writer handles from Queued (voids, captures, Return, VoiceAuth).
    static CRequest Queued(TranCodeId code, const std::string& account, const std::string& purchase,
                           const std::string& authCode) {
        CRequest r;
        r.kind = RequestKind::Rejected;
        r.tStream = "Transaction";
        r.tranCodeId = code;
        r.tranCodeName = CRequest::TranCodeName(code);
        r.accountNumber = account;
        r.expiry = "1228";
        r.cardType = "VISA";
        r.purchase = purchase;
        r.requestAuthCode = authCode;
        r.clientLabel = "lane-2";
        return r;
    }
    CRequest RunQueued(const CRequest& request) {
        return Submit(request, RequestState::Queued, {RequestState::Recorded, RequestState::Failed});
    }

    // The text of one value from the database, read through a second connection.
    std::string Scalar(const std::string& sql, const std::vector<kvVariant>& params = {}) {
        kvCRecordset set(&reader_);
        EXPECT_TRUE(set.OpenSQL(sql, params));
        std::string value = "<no row>";
        set.GetFieldValue("v", value);
        return value;
    }

    std::string LogText() {
        log_->Flush();
        return ReadText(log_->MainFileName());
    }

    TempDir dir_;
    std::unique_ptr<ServerLog> log_;
    std::string path_;
    kvCDatabase reader_;
    RequestRegistry registry_;
    BatchCounters counters_;
    RecordingReversals reversals_;
    std::unique_ptr<DataWriter> writer_;
    int busyTimeoutMs_ = -1;  // the writer's lock wait; -1: the default
    ReversalJournalStore* journal_ = nullptr;  // the writer's journal, if a test opens one
    std::uint32_t periodMs_ = 0;  // the writer's longest wait between scans; 0: the default
};

}  // namespace vendrix::test
