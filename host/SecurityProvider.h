#pragma once
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "platform/ThreadAnnotations.h"
#include "platform/TlsHandles.h"

namespace vendrix {

// The process-wide TLS client context shared by every SecureChannel: TLS 1.2 and 1.3, the
// system trust store plus an optional PEM file of extra trust anchors (`ca_file` of
// vendrix.conf). No client certificate is ever offered. The context itself does not verify
// the server; each channel checks the certificate after the handshake when parameter 11 asks.
//
// It also keeps resumable sessions from earlier connections so that the next connection to the
// same host can skip the full handshake. Sessions are grouped under a key chosen by the channel
// (host text and whether the certificate was checked), at most kSessionsPerKey per key (the
// oldest dropped first), and each is handed out once: TLS 1.3 tickets are meant for a single
// resumption.
//
// It remembers certificates that passed the check (PassedCheck) for the same reason.
//
// Threads: Start and Release run on the start-up/shutdown thread while no channel exists.
// Between them Context() is shared read-only by the channels of every thread, and TakeSession /
// KeepSession, PassedCheck / RememberPassedCheck may be called from any thread: sessions_mutex_
// guards the session store and the passed checks (and only them). Both are bookkeeping beside the
// context, so these stay callable through the const reference the channels hold.
class SecurityProvider {
public:
    SecurityProvider() = default;
    ~SecurityProvider() = default;
    SecurityProvider(const SecurityProvider&) = delete;
    SecurityProvider& operator=(const SecurityProvider&) = delete;

    // Builds the client context. `ca_file` empty: system store only. False (with
    // LastErrorText) when the library refuses the context or the file cannot be loaded.
    bool Start(const std::string& ca_file = std::string());

    // Frees the context and drops every kept session. Channels built before must be gone.
    void Release() EXCLUDES(sessions_mutex_);

    // Above the host exchanges that run at once, so that a full round of them finds a session
    // each: one left without has the whole handshake and chain check to make again.
    static constexpr std::size_t kSessionsPerKey = 64;

    // The newest kept session for `key` that has not expired, removed from the store (null when
    // there is none). The caller owns it and offers it for one connection only.
    SslSessionPtr TakeSession(const std::string& key) const EXCLUDES(sessions_mutex_);

    // Keeps a resumable session for a later connection under `key`. Null or non-resumable
    // sessions, and sessions offered while no context is started, are dropped.
    void KeepSession(const std::string& key, SslSessionPtr session) const EXCLUDES(sessions_mutex_);

    // Sessions currently kept under `key` (diagnostics and tests).
    std::size_t KeptSessions(const std::string& key) const EXCLUDES(sessions_mutex_);

    // Certificates that passed a channel's check. A later connection to the same name that
    // presents the same certificate (as every resumed session does) passes without the chain
    // being built and its signatures verified again, as long as `at` is before `until`, the
    // first moment a certificate of the verified chain expires. A replaced certificate has
    // another fingerprint and is checked in full. At most kPassedChecks are kept.
    static constexpr std::size_t kPassedChecks = 64;
    bool PassedCheck(const std::string& name, const std::string& fingerprint, std::time_t at) const
        EXCLUDES(sessions_mutex_);
    void RememberPassedCheck(const std::string& name, const std::string& fingerprint, std::time_t until) const
        EXCLUDES(sessions_mutex_);

    bool Started() const { return ctx_ != nullptr; }

    // The shared context, or null before Start / after Release.
    SSL_CTX* Context() const { return ctx_.get(); }

    const std::string& LastErrorText() const { return last_error_text_; }

private:
    SslCtxPtr ctx_;
    std::string last_error_text_;

    mutable Mutex sessions_mutex_;  // the session store and the passed checks
    // Oldest first.
    mutable std::map<std::string, std::deque<SslSessionPtr>> sessions_ GUARDED_BY(sessions_mutex_);
    // Name and certificate fingerprint -> until when the check holds.
    mutable std::map<std::string, std::time_t> passed_ GUARDED_BY(sessions_mutex_);
};

}  // namespace vendrix
