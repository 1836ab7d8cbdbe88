/*
 * Creates a short-lived certificate authority and server certificates with OpenSSL for the
 * simulators' TLS. TestCa::Create makes a self-signed authority on a fresh P-256 key; Issue
 * requires it and signs a leaf with its own fresh key, subject alternative names and server-auth
 * usage. KeyAndCertificate renders key and certificate as PEM text, WriteTestCa writes an
 * authority and a localhost server identity into a directory, and UsePemIdentity loads such PEM
 * text, with any chain certificates after the first, into an SSL_CTX. Failures return false with a
 * message that includes the oldest queued OpenSSL error when there is one.
 */
#include "tools/hostsim/TestCa.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace vendrix::hostsim {
namespace {

// Takes the oldest queued error and clears the rest, so they cannot leak into a later message; an
// empty queue gives what alone.
std::string LibraryError(const std::string& what) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0) return what;
    char buffer[256];
    ERR_error_string_n(err, buffer, sizeof buffer);
    return what + ": " + buffer;
}

// Each call generates a new EC key on the P-256 curve, or null on failure.
EvpPkeyPtr NewKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is passed so that key identifier extensions can read the issuer's key.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext adds its own copy, so the built extension is freed either way.
    X509_EXTENSION_free(ext);
    return ok == 1;
}

bool RandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // Clearing the top bit keeps the 128-bit DER integer positive.
    bytes[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (bn == nullptr) return false;
    bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

// Fills the parts common to the authority and the leaves.
X509Ptr NewCertificate(const std::string& common_name, EVP_PKEY* key, long from_s, long to_s) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    // Version value 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    if (!RandomSerial(cert.get())) return nullptr;
    // Both bounds are seconds relative to now; a negative value lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_s);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vendrix Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

// Gives an empty string when there is no certificate or writing fails; the BIO's bytes are copied
// before it is freed.
std::string KeyAndCertificate::CertificatePem() const {
    if (!certificate) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyAndCertificate::KeyPem() const {
    if (!key) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The key is written without encryption or passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

bool TestCa::Create(const std::string& common_name, std::string& error) {
    EvpPkeyPtr key = NewKey();
    if (!key) {
        error = LibraryError("CA key generation failed");
        return false;
    }
    // Valid from one day before now to ten 365-day years after.
    X509Ptr cert = NewCertificate(common_name, key.get(), -86400, 10L * 365 * 86400);
    if (!cert) {
        error = LibraryError("CA certificate creation failed");
        return false;
    }
    // Self-signed: the issuer is its own subject, and it passes itself as issuer for the
    // extensions.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    if (!AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        error = LibraryError("CA certificate signing failed");
        return false;
    }
    // The authority is replaced only after every step succeeded, so a failed Create keeps the
    // previous one.
    authority_.key = std::move(key);
    authority_.certificate = std::move(cert);
    return true;
}

bool TestCa::Issue(const CertificateRequest& request, KeyAndCertificate& out, std::string& error) const {
    if (!authority_.certificate) {
        error = "CA not created";
        return false;
    }
    EvpPkeyPtr key = NewKey();
    if (!key) {
        error = LibraryError("key generation failed");
        return false;
    }
    X509Ptr cert = NewCertificate(request.common_name, key.get(), request.valid_from_seconds, request.valid_to_seconds);
    if (!cert) {
        error = LibraryError("certificate creation failed");
        return false;
    }
    X509_set_issuer_name(cert.get(), X509_get_subject_name(authority_.certificate.get()));
    std::string san;
    for (const auto& dns : request.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : request.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    X509* issuer = authority_.certificate.get();
    // keyid:always takes the issuer's subject key identifier, which Create adds; the leaf is
    // signed with the authority's key.
    bool ok = AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
              AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
              AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
              AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") &&
              (san.empty() || AddExtension(cert.get(), issuer, NID_subject_alt_name, san)) &&
              X509_sign(cert.get(), authority_.key.get(), EVP_sha256()) != 0;
    if (!ok) {
        error = LibraryError("certificate signing failed");
        return false;
    }
    out.key = std::move(key);
    out.certificate = std::move(cert);
    return true;
}

bool WriteTextFile(const std::string& path, const std::string& text, unsigned mode, std::string& error) {
    // The open mode applies only to a new file and is reduced by the umask, so fchmod sets it for
    // an existing file too; writes repeat after partial writes and EINTR.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, mode);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

bool WriteTestCa(const std::string& directory, std::string& error) {
    // An existing directory is reused as is; each call makes a new authority and key, overwriting
    // earlier files.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    TestCa ca;
    if (!ca.Create("Vendrix Test CA", error)) return false;
    CertificateRequest request;
    request.common_name = "localhost";
    request.dns_names = {"localhost"};
    request.ip_addresses = {"127.0.0.1"};
    KeyAndCertificate server;
    if (!ca.Issue(request, server, error)) return false;
    // Stops at the first failed write; the key file alone is readable only by its owner.
    return WriteTextFile(directory + "/ca.pem", ca.Authority().CertificatePem(), 0644, error) &&
           WriteTextFile(directory + "/server.pem", server.CertificatePem(), 0644, error) &&
           WriteTextFile(directory + "/server.key", server.KeyPem(), 0600, error);
}

bool UsePemIdentity(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
    BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    // The first certificate in cert_pem is the server's own; the rest are read below as its chain.
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    EvpPkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    bool ok = ctx != nullptr && cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    while (ok) {
        X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
        if (extra == nullptr) break;
        // On success the context takes the certificate; it is freed here only when adding fails.
        if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            ok = false;
        }
    }
    ERR_clear_error();  // the end of the PEM text is reported as an error
    return ok;
}

}  // namespace vendrix::hostsim
