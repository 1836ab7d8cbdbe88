#pragma once
#include <string>

namespace vendrix {

// Deployment secrets from vendrix.secrets (mode 0600). Never logged, never shown.
struct Secrets {
    std::string passphrase_a;
    std::string passphrase_c;
    std::string stored_data_passphrase;
    std::string bdk_hex;  // 32 hex digits
};

// Reads and checks the secrets file: it must exist, be a regular file not readable or writable
// by group or others, and hold every key with a valid value. On failure `error` names the file
// and the reason.
bool LoadSecrets(const std::string& path, Secrets& out, std::string& error);

// The text check of LoadSecrets on the file's content; `where` names the file in messages.
// Pure; any thread.
bool ParseSecrets(const std::string& text, const std::string& where, Secrets& out, std::string& error);

// Writes a fresh secrets file with random values, mode 0600; refuses to overwrite.
bool CreateSecretsFile(const std::string& path, std::string& error);

}  // namespace vendrix
