#pragma once
#include <string>

#include "platform/TlsHandles.h"

namespace vendrix {

// The process-wide TLS client context shared by every SecureChannel: TLS 1.2 and 1.3, the
// system trust store plus an optional PEM file of extra trust anchors (`ca_file` of
// vendrix.conf). No client certificate is ever offered. The context itself does not verify
// the server; each channel checks the certificate after the handshake when parameter 11 asks.
//
// Threads: Start and Release run on the start-up/shutdown thread while no channel exists.
// Between them Context() is shared read-only by the channels of every thread.
class SecurityProvider {
public:
    SecurityProvider() = default;
    ~SecurityProvider() = default;
    SecurityProvider(const SecurityProvider&) = delete;
    SecurityProvider& operator=(const SecurityProvider&) = delete;

    // Builds the client context. `ca_file` empty: system store only. False (with
    // LastErrorText) when the library refuses the context or the file cannot be loaded.
    bool Start(const std::string& ca_file = std::string());

    // Frees the context. Channels built before must be gone.
    void Release();

    bool Started() const { return ctx_ != nullptr; }

    // The shared context, or null before Start / after Release.
    SSL_CTX* Context() const { return ctx_.get(); }

    const std::string& LastErrorText() const { return last_error_text_; }

private:
    SslCtxPtr ctx_;
    std::string last_error_text_;
};

}  // namespace vendrix
