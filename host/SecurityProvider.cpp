/*
 * Builds the one TLS client context the channels share and keeps two small stores beside it under
 * one mutex: resumable sessions grouped by key, and certificates that passed a check. Start first
 * calls Release, so a failed Start leaves no context and sets LastErrorText from the library's
 * error queue. Sessions are handed out newest first and removed when taken; expired ones are
 * dropped on the way. KeepSession and RememberPassedCheck store nothing while no context is
 * started, so a channel finishing after Release cannot refill the stores.
 */
#include "host/SecurityProvider.h"

#include <ctime>

#include <openssl/err.h>

namespace vendrix {
namespace {

// A session past its own lifetime would only be refused by the host (or resumed with a
// certificate judged too long ago); it is not offered.
bool Expired(const SSL_SESSION* session, std::time_t now) {
    const long made = SSL_SESSION_get_time(session);
    const long lifetime = SSL_SESSION_get_timeout(session);
    // A lifetime of zero or less counts as expired, and so does a session stamped after `now` (the
    // clock went back). Made at 1000 with a lifetime of 300, it is offered up to 1299 and expired
    // from 1300.
    return lifetime <= 0 || now < made || now - made >= lifetime;
}

std::string LibraryError(const char* what) {
    // Only the first queued error is reported; clearing the rest keeps stale errors out of the
    // next failure's text.
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    std::string text = what;
    if (err != 0) {
        char buffer[256];
        ERR_error_string_n(err, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    return text;
}

}  // namespace

bool SecurityProvider::Start(const std::string& ca_file) {
    Release();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        last_error_text_ = LibraryError("TLS context creation failed");
        return false;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        last_error_text_ = LibraryError("TLS protocol range refused");
        return false;
    }
    // The server's certificate is judged after the handshake, by the channel, so that the
    // operator's VERIFY SSL CERTIFICATE setting decides and the failure carries its own code.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        last_error_text_ = LibraryError("System trust store could not be loaded");
        return false;
    }
    // The file adds anchors to the system store loaded above; it does not replace it.
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
        last_error_text_ = LibraryError(("Trust anchors in '" + ca_file + "' could not be loaded").c_str());
        return false;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    ctx_ = std::move(ctx);
    last_error_text_.clear();
    return true;
}

void SecurityProvider::Release() {
    {
        MutexLock lock(sessions_mutex_);
        sessions_.clear();
        passed_.clear();
    }
    ctx_.reset();
}

SslSessionPtr SecurityProvider::TakeSession(const std::string& key) const {
    MutexLock lock(sessions_mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    std::deque<SslSessionPtr>& pool = found->second;
    const std::time_t now = std::time(nullptr);
    SslSessionPtr session;
    // Stops at the first live session from the back, so older sessions below it stay kept for
    // later takers.
    while (!pool.empty() && !session) {
        session = std::move(pool.back());
        pool.pop_back();
        if (Expired(session.get(), now)) session.reset();
    }
    // An emptied pool is erased so KeptSessions reports 0 and the map holds no empty keys.
    if (pool.empty()) sessions_.erase(found);
    return session;
}

void SecurityProvider::KeepSession(const std::string& key, SslSessionPtr session) const {
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
    MutexLock lock(sessions_mutex_);
    if (!ctx_) return;
    std::deque<SslSessionPtr>& pool = sessions_[key];
    pool.push_back(std::move(session));
    while (pool.size() > kSessionsPerKey) pool.pop_front();
}

bool SecurityProvider::PassedCheck(const std::string& name, const std::string& fingerprint, std::time_t at) const {
    MutexLock lock(sessions_mutex_);
    const auto found = passed_.find(name + '\n' + fingerprint);
    // The check holds strictly before `until`; at `until` itself the certificate is checked in
    // full again.
    return found != passed_.end() && at < found->second;
}

void SecurityProvider::RememberPassedCheck(const std::string& name, const std::string& fingerprint,
                                           std::time_t until) const {
    MutexLock lock(sessions_mutex_);
    if (!ctx_) return;
    // A full store is emptied as a whole rather than losing one entry: the 65th name starts it
    // again with one entry.
    if (passed_.size() >= kPassedChecks) passed_.clear();  // a handful of hosts in practice
    passed_[name + '\n' + fingerprint] = until;
}

std::size_t SecurityProvider::KeptSessions(const std::string& key) const {
    MutexLock lock(sessions_mutex_);
    auto found = sessions_.find(key);
    return found == sessions_.end() ? 0 : found->second.size();
}

}  // namespace vendrix
