/*
 * Gives each accepted connection a plain WSSession; destruction stops the listener and waits out
 * its sessions.
 */
#include "client/BasicWSServer.h"

namespace vendrix {

BasicWSServer::~BasicWSServer() { StopAndWaitForSessions(); }

std::unique_ptr<WSSession> BasicWSServer::CreateSession() { return std::make_unique<WSSession>(); }

void BasicWSServer::DestroySession(std::unique_ptr<WSSession> session) { session.reset(); }

}  // namespace vendrix
