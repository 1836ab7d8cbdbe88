#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/SessionContext.h"
#include "client/WSSession.h"
#include "platform/Tick.h"
#include "platform/WakeupFd.h"
#include "transaction/CRequest.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

class ParameterStore;

// The lane protocol on one connection: greeting with the key-exchange public key and a
// challenge, the login (shared-key proof, optional password), then framed requests until the
// lane goes quiet, disconnects or the listener goes off line. Accepted requests are handed to
// the dispatcher and the batch writer through the request registry; their replies are collected
// from it and sent back here. The database check before a request is entered and the
// dispatcher's round after it run on this thread (SessionContext::check_database, dispatch). BatchSummary and ServerVersion are answered by the session itself.
//
// Threads: created, run and destroyed on its connection thread (see WSServer); nothing here is
// called from another thread. The context's objects are shared with other sessions and carry
// their own locks.
class ClientSession : public WSSession {
public:
    // Login results.
    static constexpr int kLoginAccepted = 0;
    static constexpr int kLoginFailed = 1;     // no complete login in time, or connection lost
    static constexpr int kLoginPassword = 2;   // password wrong or missing
    static constexpr int kLoginChallenge = 3;  // challenge answer wrong or missing
    static constexpr int kLoginOldClient = 4;  // no client challenge
    static constexpr int kLoginOffLine = 5;    // listener going off line (already answered)

    static constexpr std::size_t kMaxMessage = 32767;  // bytes of one message without its ETX
    static constexpr int kReceiveChunk = 1023;

    explicit ClientSession(const SessionContext& context);

    void RunNormalSession() override;
    void RunRefusedSession() override;

    const std::string& ClientLabel() const { return label_; }

private:
    // Greeting steps shared by both kinds of session. False when the listener is going off line
    // (the lane has been told so).
    bool Begin();
    int Login(std::string& client_answer);
    void AnswerLoginFailure(int result);

    void RequestLoop();
    int ReceiveForLoop(char* buffer, int size);
    void HandleMessage(const std::string& text);
    void AnswerServerVersion(CRequest& request, const RequestContext& rc);
    void AnswerBatchSummary(CRequest& request, const RequestContext& rc);
    void Submit(CRequest& request);
    // Adds the checked request to the registry (a refusal answered 4015, but to an abort) and
    // runs the dispatcher's round for it.
    void Enter(CRequest& request);

    void DeliverReplies();
    void ReleaseAnswered();
    void DrainPending();
    // Gives up every pending entry (see RequestRegistry::Withdraw).
    void ReleaseAllPending();
    // On going off line: waits (bounded by the drain period) until every pending entry the host
    // approved is recorded or reversed, answers what finished, then gives up the rest but a batch operation.
    void AnswerApprovedBeforeLeaving();
    void DropPending(std::int32_t id);

    // One frame in one send, logged with the lane's label (and "** FAILED ** " when it did not
    // all go out). `error_as_warning` logs "Error" as "Warning" (the lane still sees "Error").
    bool SendFrame(const std::string& frame, bool error_as_warning = false);
    bool SendAnswer(std::int32_t code, char status, const std::string& text, const std::string& trace,
                    bool error_as_warning = false);

    RequestContext MakeRequestContext(const ParameterStore& parameters) const;
    bool GoingOffLine() const;

    SessionContext ctx_;
    std::string label_;                  // "%s:%04d" peer address and socket handle
    std::vector<std::int32_t> pending_;  // registry ids of this lane's requests (and markers)
    std::vector<RequestView> scratch_;   // views of them, collected from the registry
    unsigned char challenge_[16] = {};
    Tick idle_start_ = 0;
    // Notified by the registry whenever one of this lane's entries changes or leaves.
    std::shared_ptr<WakeupFd> wake_ = std::make_shared<WakeupFd>();
};

}  // namespace vendrix
