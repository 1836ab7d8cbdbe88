#include "platform/TextWiper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vendrix {
namespace {

// The whole buffer goes, also the tail an earlier, longer content left beyond the current one,
// whichever way the scope is left.
TEST(TextWiperTest, ZeroesTheWholeBufferOnScopeExit) {
    std::string text = "4111111111111111=25121010000012300000";
    text = "short";
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    ASSERT_NE(std::string(buffer, capacity).find("=2512"), std::string::npos);
    try {
        const TextWiper wipe(text);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);  // still ours: its bytes can be looked at
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace vendrix
