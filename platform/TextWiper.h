#pragma once
#include <string>

namespace vendrix {

// Overwrites the whole buffer of `text` with zeros (its capacity, not only its length, so that
// bytes of an earlier, longer content go too) and empties it. The buffer stays allocated.
void WipeText(std::string& text);

// Wipes a string that holds card data when it goes out of scope, however the scope is left. The
// string is borrowed and must outlive the wiper. Not copyable.
class TextWiper {
public:
    explicit TextWiper(std::string& text) : text_(text) {}
    ~TextWiper() { WipeText(text_); }
    TextWiper(const TextWiper&) = delete;
    TextWiper& operator=(const TextWiper&) = delete;

private:
    std::string& text_;
};

}  // namespace vendrix
