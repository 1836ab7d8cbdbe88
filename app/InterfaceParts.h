#pragma once
#include <functional>
#include <memory>
#include <string>

namespace vendrix {

class WSServer;

// The long-lived workers that the interface start-up and shutdown sequences start and stop, as
// the sequences see them. Each real worker (reversal worker, batch writer, dispatcher, dial link,
// pipe server) is reached through a small adapter, so the sequences can be run against stand-ins.
//
// Threads: Start and Stop are called on the UI thread only, by the sequences. Stop must be safe
// on a part whose Start failed or was never called, and safe to call twice.
class SequencePart {
public:
    virtual ~SequencePart() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // Why the last Start failed (may be empty).
    virtual std::string ErrorText() const = 0;
};

// The batch writer: besides starting, it reports whether the database on disk is one this
// program can use.
class DataWriterPart : public SequencePart {
public:
    virtual bool IsCompatible() const = 0;
};

// The dial backup link, started on a modem port number (parameter "MODEM COM PORT").
class DialLinkPart {
public:
    virtual ~DialLinkPart() = default;
    virtual bool Start(int com_port) = 0;
    virtual void Stop() = 0;
    virtual std::string ErrorText() const = 0;
};

// The pipe server of launcher mode; ErrorCode() is the system error of a failed Start.
class PipeServerPart {
public:
    virtual ~PipeServerPart() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    virtual int ErrorCode() const = 0;
};

// Makes a fresh client listener (null when it cannot be made). The sequences set its limit,
// start it, and delete it in the shutdown.
using ListenerFactory = std::function<std::unique_ptr<WSServer>()>;

// The parts one run of the sequences works with. Not owned; each must outlive the sequences.
// A null part is one this build does not have: the sequences treat it as described at its
// member.
struct InterfaceParts {
    SequencePart* reversal = nullptr;    // required
    DataWriterPart* writer = nullptr;    // required
    SequencePart* dispatcher = nullptr;  // required
    DialLinkPart* dial = nullptr;        // null: a dial transport fails to start with a clear text
    // The reversal journal: started after the batch writer (it lives in the batch file), when it
    // hands what an earlier run left journaled to the reversal worker; stopped last. Null: none.
    SequencePart* journal = nullptr;
    PipeServerPart* pipe = nullptr;      // null: launcher mode runs without the pipe server
    ListenerFactory make_listener;       // required
};

}  // namespace vendrix
