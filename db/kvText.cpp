/*
 * Case-insensitive text helpers for SQL text and column names. Every comparison goes through the
 * local Lower, so the equality, prefix, search, count and replace functions all fold case the same
 * way. ReplaceWith holds the replace loop once and takes the search as a lambda, which is either
 * the plain std::string::find or FindNoCase. PlainName trims the name, then strips a dbo schema
 * prefix and one pair of brackets.
 */
#include "db/kvText.h"

#include <cctype>

#include "platform/Text.h"

namespace vendrix::kvtext {

namespace {
// SQL words and column names are ASCII: those letters are lowered here without a library call
// (and without the locale's say), other bytes as before.
char Lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only the bytes A to Z are changed below 0x80. Bytes of 0x80 and above go through
    // std::tolower, so the C locale in effect decides them.
    if (u < 0x80) return (u >= 'A' && u <= 'Z') ? static_cast<char>(u + ('a' - 'A')) : c;
    return static_cast<char>(std::tolower(u));
}
}  // namespace

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    // An empty needle matches at `from` itself, as std::string_view::find does, unless `from` is
    // past the end.
    if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (needle.size() > text.size()) return std::string_view::npos;
    const char first = Lower(needle.front());
    // The loop bound keeps each compared window inside the text, and the cheap first-character
    // test runs before the full compare. For example, text "aXbx" with needle "X" and from 2
    // returns 3.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (Lower(text[i]) == first && EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

std::size_t CountNoCase(std::string_view text, std::string_view needle) {
    // Without this guard the next search would restart at the same position, and the loop would
    // never end.
    if (needle.empty()) return 0;
    std::size_t count = 0;
    // Each search resumes after the previous match, so matches never overlap: "aaaa" holds "aa"
    // twice.
    for (std::size_t p = FindNoCase(text, needle); p != std::string_view::npos;
         p = FindNoCase(text, needle, p + needle.size())) {
        ++count;
    }
    return count;
}

namespace {
template <typename Finder>
std::size_t ReplaceWith(std::string& text, std::string_view from, std::string_view to, Finder find) {
    // An empty `from` would match at the same spot forever, so it replaces nothing and returns 0.
    if (from.empty()) return 0;
    std::size_t count = 0;
    std::size_t p = find(text, from, 0);
    while (p != std::string::npos) {
        text.replace(p, from.size(), to);
        ++count;
        // The search resumes after the inserted text, so a replacement that contains `from` is not
        // replaced again: "a" to "aa" on "a" gives "aa" with a count of 1.
        p = find(text, from, p + to.size());
    }
    return count;
}
}  // namespace

std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    return ReplaceWith(text, from, to, [](const std::string& t, std::string_view f, std::size_t at) {
        return t.find(f, at);
    });
}

std::size_t ReplaceAllNoCase(std::string& text, std::string_view from, std::string_view to) {
    return ReplaceWith(text, from, to, [](const std::string& t, std::string_view f, std::size_t at) {
        return FindNoCase(t, f, at);
    });
}

std::string PlainName(std::string_view name) {
    std::string n = Trim(name);
    // Only one schema prefix is removed, and the bracketed form is tried first. The erase lengths
    // 6 and 4 are the sizes of the two prefixes.
    if (StartsWithNoCase(n, "[dbo].")) n.erase(0, 6);
    else if (StartsWithNoCase(n, "dbo.")) n.erase(0, 4);
    // Brackets come off only when both ends hold one, so "[dbo].[Account]" becomes "Account" while
    // "[Account" stays as it is.
    if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    return n;
}

}  // namespace vendrix::kvtext
