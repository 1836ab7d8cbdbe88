/*
 * Grows the string to its capacity, zeroes every byte, then empties it.
 */
#include "platform/TextWiper.h"

#include <openssl/crypto.h>

namespace vendrix {

void WipeText(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace vendrix
