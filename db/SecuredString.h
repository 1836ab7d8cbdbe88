#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrix {

// Text kept enciphered in memory (connect strings, SQL statements): XOR with a key stream drawn
// from a per-process random key and a per-object nonce, so that a plain copy exists only for the
// moment it is handed to SQLite. This guards against casual reading of a memory image, nothing
// more; the values never leave the process. The cipher bytes are wiped on destruction.
//
// A value type; each object belongs to one thread at a time (the process key is set up once,
// thread-safely, on first use).
class SecuredString {
public:
    SecuredString() = default;
    explicit SecuredString(std::string_view plain);
    SecuredString(const SecuredString& other) = default;
    SecuredString(SecuredString&& other) noexcept;
    SecuredString& operator=(const SecuredString& other);
    SecuredString& operator=(SecuredString&& other) noexcept;
    ~SecuredString();

    bool Empty() const { return cipher_.empty(); }
    std::size_t Size() const { return cipher_.size(); }

    // A deciphered copy; the caller wipes it (Wipe) when done. Prefer Use().
    std::string Reveal() const;

    // Calls f(std::string_view plain) and wipes the plain copy afterwards, also on an exception.
    template <typename F>
    decltype(auto) Use(F&& f) const {
        struct Guard {
            std::string text;
            ~Guard() { Wipe(text); }
        } guard{Reveal()};
        return f(std::string_view(guard.text));
    }

    // Overwrites the string's bytes with zeros (not optimised away) and clears it.
    static void Wipe(std::string& text);

private:
    void Apply(std::vector<char>& bytes) const;
    void WipeCipher();

    std::uint64_t nonce_ = 0;
    std::vector<char> cipher_;
};

}  // namespace vendrix
