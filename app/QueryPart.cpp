#include "app/QueryPart.h"

#include <unistd.h>

#include "log/ServerLog.h"

namespace vendrix {

QueryPart::QueryPart(QueryPartSetup setup)
    : form_(setup.documents_dir, std::move(setup.form_renderer)),
      commands_(QueryCommandsSetup{setup.view, setup.log_location, &form_}),
      log_(setup.log != nullptr ? setup.log : &ServerLog::Instance()) {
    std::string dir = setup.socket_dir.empty() ? std::string(".") : setup.socket_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    QuerySocketSetup socket;
    socket.path = (dir == "/" ? "" : dir) + "/" + QuerySocketServer::InstanceName(::getpid());
    socket.handler = [this](const std::string& request) { return commands_.Answer(request); };
    socket.log = log_;
    server_ = std::make_unique<QuerySocketServer>(std::move(socket));
}

QueryPart::~QueryPart() {
    server_.reset();
}

bool QueryPart::Start() {
    ServerLog& log = *log_;
    if (server_->Start()) {
        // One server runs per machine, so the others' sockets here are left by killed servers.
        const std::string& path = server_->Path();
        const std::string dir = path.substr(0, path.rfind('/'));
        for (const std::string& stale : QuerySocketServer::RemoveStaleSockets(dir.empty() ? "/" : dir, path))
            log.Log("Query socket: removed the stale socket %s", stale.c_str());
        return true;
    }
    // The sequence logs the failure with its code; the reason goes beside it.
    log.Log("Query socket: %s", server_->ErrorText().c_str());
    return false;
}

void QueryPart::Stop() {
    server_->Stop();
}

}  // namespace vendrix
