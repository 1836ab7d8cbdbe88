#pragma once
#include <memory>
#include <string>

#include "app/InterfaceParts.h"
#include "client/QueryCommands.h"
#include "client/QuerySocketServer.h"
#include "client/SettingsFormPicture.h"

namespace vendrix {

class OperatorView;
class ServerLog;

struct QueryPartSetup {
    std::string socket_dir;              // vendrix.conf pipe_dir
    std::string documents_dir;           // vendrix.conf documents_dir
    std::string log_location;            // absolute path of the log directory in use
    const OperatorView* view = nullptr;  // the operator's title and traffic (borrowed)
    FormPictureRenderer form_renderer;   // null: "APP SETTINGS FORM" answers with the error form
    ServerLog* log = nullptr;            // null: the process-wide log
};

// The pipe server of launcher mode as the start-up sequence sees it: the query socket named
// after this process (<socket_dir>/<instance name>) answering the query commands.
// Start and Stop on the UI thread; the view and the renderer are used on the socket's thread.
class QueryPart : public PipeServerPart {
public:
    explicit QueryPart(QueryPartSetup setup);
    ~QueryPart() override;

    bool Start() override;
    void Stop() override;
    int ErrorCode() const override { return server_->ErrorCode(); }

    const std::string& SocketPath() const { return server_->Path(); }

private:
    SettingsFormPicture form_;
    QueryCommands commands_;
    std::unique_ptr<QuerySocketServer> server_;
    ServerLog* log_;
};

}  // namespace vendrix
