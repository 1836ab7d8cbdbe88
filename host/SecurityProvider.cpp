#include "host/SecurityProvider.h"

#include <openssl/err.h>

namespace vendrix {
namespace {

std::string LibraryError(const char* what) {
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
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
        last_error_text_ = LibraryError(("Trust anchors in '" + ca_file + "' could not be loaded").c_str());
        return false;
    }
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    ctx_ = std::move(ctx);
    last_error_text_.clear();
    return true;
}

void SecurityProvider::Release() { ctx_.reset(); }

}  // namespace vendrix
