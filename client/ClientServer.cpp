/*
 * Hands each accepted lane connection a ClientSession built on the server's own copy of the shared
 * context; destruction stops accepting and waits out every session.
 */
#include "client/ClientServer.h"

#include "client/ClientSession.h"

namespace vendrix {

ClientServer::ClientServer(const SessionContext& context) : WSServer(context.log), context_(context) {}

ClientServer::~ClientServer() { StopAndWaitForSessions(); }

std::unique_ptr<WSSession> ClientServer::CreateSession() { return std::make_unique<ClientSession>(context_); }

void ClientServer::DestroySession(std::unique_ptr<WSSession> session) { session.reset(); }

}  // namespace vendrix
