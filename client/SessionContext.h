#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Tick.h"

namespace vendrix {

class BatchCounters;
class CriticalStopRecord;
class CryptoContext;
class Event;
class ParameterHolder;
class RequestRegistry;
class ServerLog;

// Time limits of a client session. The defaults are the production values; tests shorten the
// waits or drive the deadlines with their own tick source.
struct SessionTimings {
    std::uint32_t login_deadline_ms = 30000;  // a complete login message must arrive within this
    std::uint32_t receive_wait_ms = 1000;     // longest wait for bytes in one pass of a loop
    std::uint32_t idle_ms = 3600000;          // a logged-in session without a message ends after this
    std::uint32_t drain_ms = 300000;          // longest wait for pending replies at the end
    // Longest wait between two looks for finished replies while requests are outstanding; a
    // change to one of the lane's own requests ends the wait at once.
    std::uint32_t reply_poll_ms = 100;
    std::uint32_t marker_poll_ms = 50;        // longest wait between two looks at the database check
};

// What every client session needs from the process. The referenced objects are not owned and
// must outlive the server and every session it runs; they are all safe to use from several
// session threads at once (each has its own lock, or is read-only here).
struct SessionContext {
    CryptoContext& crypto;                // login keys, key-exchange key, request keys
    RequestRegistry& registry;            // hand-over to the dispatcher and the batch writer
    ParameterHolder& parameters;          // read as a snapshot at the point of use
    CriticalStopRecord& critical_stop;    // a set record refuses logins
    BatchCounters& counters;              // open-item count for validation, current batch number
    std::string database_path;            // batch database file, opened by each totals answer
    Event& shutdown;                      // process-wide shutdown event (set when the dispatcher stops)
    ServerLog& log;
    const TickSource& ticks;              // login and idle deadlines
    SessionTimings timings{};
    // The database check before a request is entered, run on the session's own thread (the
    // batch writer's, under its lease): true when the database could be written, false with the
    // error text. Empty, or nothing returned (the writer does not run): the session hands the
    // batch writer a DbCheck marker and waits for its answer instead.
    std::function<std::optional<bool>(std::string& error)> check_database{};
    // Runs the dispatcher's round on the session's thread once a request is entered, so that it
    // goes to a host worker without another hand-over; empty: the dispatcher thread finds it.
    std::function<void()> dispatch{};
};

}  // namespace vendrix
