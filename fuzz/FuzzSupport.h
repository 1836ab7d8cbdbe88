#pragma once
// What several fuzz targets share: a started key container, a request context around it and
// an RSA key for the key-blob target. Built once per process on first use.
#include <openssl/types.h>

#include <string>

#include "transaction/CRequest.h"

namespace vendrix::fuzz {

// A request context with a started key container (fresh secrets and key in a temporary
// directory), open-item counters and a log whose directory does not exist, so nothing is
// written however long the run.
RequestContext Context();

// A 1024-bit RSA key pair (small keeps the private-key step quick; the blob format takes the
// block size from the key).
EVP_PKEY* ExchangeKey();

// RSA PKCS#1 v1.5 encryption of `plain` with the public half of `rsa`, big-endian as the
// library gives it. False when the input is too long for one block.
bool RsaWrap(EVP_PKEY* rsa, const std::string& plain, std::string& wrapped);

}  // namespace vendrix::fuzz
