#pragma once
#include <memory>

#include "client/WSServer.h"
#include "client/WSSession.h"

namespace vendrix {

// A listener whose connections get the plain base session: a short fixed answer to the first
// line, or the refusal text when over the limit. Used until the client protocol takes over.
// Threads and lifetime as WSServer.
class BasicWSServer : public WSServer {
public:
    explicit BasicWSServer(ServerLog& log) : WSServer(log) {}
    ~BasicWSServer() override;

protected:
    std::unique_ptr<WSSession> CreateSession() override;
    void DestroySession(std::unique_ptr<WSSession> session) override;
};

}  // namespace vendrix
