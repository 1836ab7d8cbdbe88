/*
 * Tests Required, which returns a reference to a non-null pointee and otherwise ends the process
 * with a message naming what was not given.
 */
#include "platform/Required.h"

#include <gtest/gtest.h>

namespace vendrix {
namespace {

TEST(RequiredTest, GivesThePointeeOrStopsNamingWhatWasLeftOut) {
    int value = 7;
    EXPECT_EQ(&Required(&value, "value"), &value);
    int* missing = nullptr;
    EXPECT_DEATH(Required(missing, "PartSetup::log"), "PartSetup::log was not given");
}

}  // namespace
}  // namespace vendrix
