#pragma once
#include <memory>

#include "client/SessionContext.h"
#include "client/WSServer.h"

namespace vendrix {

// The lane listener: every accepted connection runs a ClientSession with the shared context.
// Threads and lifetime as WSServer; the context's objects must outlive the server.
class ClientServer : public WSServer {
public:
    explicit ClientServer(const SessionContext& context);
    // Going off line: stops accepting and waits until every session has said goodbye.
    ~ClientServer() override;

    const SessionContext& Context() const { return context_; }

protected:
    std::unique_ptr<WSSession> CreateSession() override;
    void DestroySession(std::unique_ptr<WSSession> session) override;

private:
    const SessionContext context_;
};

}  // namespace vendrix
