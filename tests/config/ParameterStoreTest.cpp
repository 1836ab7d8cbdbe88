/*
 * Tests parameter types, the parameter store and the holder that hands out copies. Type tests
 * check validation by type code, length range and default value. Store tests check the
 * semicolon-separated record: its defaults, parsing with a version check and per-field validation,
 * equality, and a description that masks the password. Holder tests check that a snapshot is an
 * independent copy.
 */
#include "config/ParameterStore.h"

#include <gtest/gtest.h>


namespace vendrix {
namespace {

// The version comes first, then each value followed by ';'; 19 is the value of the NUMPARMS
// parameter (see the description test).
const std::string kDefaultRecord = "5;19;000000000000;000000;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;";

TEST(ParameterType, ValidatesByTypeRule) {
    struct Case {
        const char* code;
        int min, max;
        std::string value;
        bool valid;
    };
    // NS1 takes only digits within the length range; YN1 takes exactly "Y" or "N"; AN1 takes
    // letters and digits only; AN2 takes printable bytes from space through 0x7F within the range,
    // and an empty value only when min is 0. An unknown code refuses everything.
    const Case cases[] = {
        {"NS1", 1, 11, "18009501292", true},
        {"NS1", 1, 11, "1-800", false},
        {"NS1", 1, 11, "", false},
        {"NS1", 1, 11, "180095012921", false},
        {"NS1", 1, 2, " 3", false},
        {"YN1", 0, 0, "Y", true},
        {"YN1", 0, 0, "N", true},
        {"YN1", 0, 0, "y", false},
        {"YN1", 0, 0, "", false},
        {"YN1", 0, 0, "YN", false},
        {"AN1", 12, 12, "ABCdef123456", true},
        {"AN1", 12, 12, "12345678901", false},
        {"AN1", 12, 12, "12345678901 ", false},
        {"AN1", 1, 24, "a_b", false},
        {"AN2", 0, 12, "", true},
        {"AN2", 1, 50, "", false},
        {"AN2", 1, 50, "host.example:443/x y~\x7F", true},
        {"AN2", 1, 50, "tab\there", false},
        {"AN2", 1, 50, "high\x80", false},
        {"AN2", 1, 40, std::string(41, 'a'), false},
        {"XYZ", 0, 10, "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParameterType(c.code, c.min, c.max).IsValid(c.value), c.valid) << c.code << " '" << c.value << "'";
    }
    // A default-constructed type has code "INV", accepts nothing and is not length-checked.
    EXPECT_FALSE(ParameterType().IsValid(""));
    EXPECT_EQ(ParameterType().Code(), "INV");
    EXPECT_FALSE(ParameterType().LengthChecked());
    EXPECT_FALSE(ParameterType("YN1", 0, 0).LengthChecked());
    EXPECT_TRUE(ParameterType("AN2", 0, 1).LengthChecked());
}

TEST(ParameterType, DefaultValues) {
    // NS1 defaults to "0", YN1 to "N", and AN1 and AN2 to min zeros, so an AN2 with min 0 defaults
    // to an empty value.
    EXPECT_EQ(ParameterType("NS1", 0, 3).DefaultValue(), "0");
    EXPECT_EQ(ParameterType("AN1", 6, 6).DefaultValue(), "000000");
    EXPECT_EQ(ParameterType("AN2", 0, 12).DefaultValue(), "");
    EXPECT_EQ(ParameterType("AN2", 2, 12).DefaultValue(), "00");
    EXPECT_EQ(ParameterType("YN1", 0, 0).DefaultValue(), "N");
    EXPECT_EQ(ParameterType().DefaultValue(), "");
}

TEST(ParameterStore, DefaultsSerializeToTheKnownRecord) {
    ParameterStore store;
    EXPECT_EQ(store.Version(), "5");
    // A new store has no parameters until ResetToDefaults fills them.
    EXPECT_TRUE(store.Parameters().empty());
    EXPECT_EQ(store.Value(kMerchantId), "");
    EXPECT_TRUE(store.ResetToDefaults());
    EXPECT_EQ(store.Serialize(), kDefaultRecord);
    EXPECT_EQ(store.Value(kPrimaryUrl), "0");
    EXPECT_EQ(store.Parameters().at(kPrimaryUrl).name, "PRIMARY URL ");
    // An unknown index reads as empty and cannot be set.
    EXPECT_EQ(store.Value(99), "");
    EXPECT_FALSE(store.SetValue(99, "x"));
}

TEST(ParameterStore, SetValueKeepsInvalidValuesOut) {
    ParameterStore store = ParameterStore::Defaults();
    // A rejected SetValue keeps the old value.
    EXPECT_FALSE(store.SetValue(kAuthorizationPhone, "1-800-555"));
    EXPECT_EQ(store.Value(kAuthorizationPhone), "18009501292");
    EXPECT_FALSE(store.SetValue(kVerifySslCertificate, "y"));
    EXPECT_EQ(store.Value(kVerifySslCertificate), "Y");
    EXPECT_TRUE(store.SetValue(kMerchantId, "ABC123456789"));
    EXPECT_EQ(store.Value(kMerchantId), "ABC123456789");
}

TEST(ParameterStore, ParseRecords) {
    const std::string full = "5;19;ABC123456789;TERM01;DW1;Y;pri.example;sec.example:8443;1;Y;secret;Y;N;Y;Y;1;2;9,;5551234;15;Acme Lanes;";
    struct Case {
        const char* what;
        std::string record;
        bool parses;
        std::string serialized;  // after Parse
    };
    // "other version" resets to defaults before failing, while the empty record fails first, so
    // DIRTY1 survives only there. An invalid field keeps its default and the following fields
    // still load.
    const Case cases[] = {
        {"full record round-trips", full, true, full},
        {"other version leaves defaults", "4;19;ABC123456789;TERM01;", false, kDefaultRecord},
        {"empty record fails before anything is reset", "", false,
         "5;19;000000000000;DIRTY1;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;"},
        {"11-character merchant id keeps its default, the rest loads", "5;19;ABC12345678;TERM01;",
         true, "5;19;000000000000;TERM01;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;"},
        {"dash in the phone number", "5;19;000000000000;000000;0;N;0;0;0;N;;N;Y;N;N;0;1;;1-800-555;3; ;", true,
         kDefaultRecord},
        {"lower-case y stays Y", "5;19;000000000000;000000;0;N;0;0;0;N;;N;y;N;N;0;1;;18009501292;3; ;", true,
         kDefaultRecord},
        {"fewer fields keep trailing defaults", "5;19;ABC123456789", true,
         "5;19;ABC123456789;000000;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;"},
        {"version only", "5", true, kDefaultRecord},
        {"empty fields are fields", "5;;;TERM01", true,
         "5;19;000000000000;TERM01;0;N;0;0;0;N;;N;Y;N;N;0;1;;18009501292;3; ;"},
        {"extra fields ignored", kDefaultRecord + "extra;more;", true, kDefaultRecord},
    };
    for (const auto& c : cases) {
        ParameterStore store;
        store.ResetToDefaults();
        store.SetValue(kTerminalId, "DIRTY1");  // Parse starts from the defaults, whatever came before
        EXPECT_EQ(store.Parse(c.record), c.parses) << c.what;
        EXPECT_EQ(store.Serialize(), c.serialized) << c.what;
    }
}

TEST(ParameterStore, EqualsAndNotConfigured) {
    const ParameterStore defaults = ParameterStore::Defaults();
    ParameterStore loaded;
    ASSERT_TRUE(loaded.Parse(kDefaultRecord));
    EXPECT_TRUE(loaded.Equals(defaults));  // loaded from a record but equal to the defaults: not configured

    ParameterStore changed = defaults;
    ASSERT_TRUE(changed.SetValue(kPartnerName, "Acme"));
    EXPECT_FALSE(changed.Equals(defaults));
    EXPECT_FALSE(defaults.Equals(changed));
    // Stores with different numbers of parameters are never equal.
    EXPECT_FALSE(ParameterStore().Equals(defaults));  // different number of parameters
}

TEST(ParameterStore, DescribeMasksThePassword) {
    ParameterStore store = ParameterStore::Defaults();
    std::string text = store.Describe();
    // Each line reads "No.index NAME.TYPE.min.max.value".
    EXPECT_EQ(text.rfind("Param Settings:\nVer=5\nNo.0 NUMPARMS.NS1.1.2.19\nNo.1 MERCHANT ID.AN1.12.12.000000000000\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\nNo.5 PRIMARY URL .AN2.1.50.0\n"), std::string::npos);
    EXPECT_NE(text.find("\nNo.9 VNDX CLIENT/SERVER PASSWORD.AN2.0.12.\n"), std::string::npos);
    EXPECT_NE(text.find("\nNo.19 PARTNER NAME.AN2.1.40. \n"), std::string::npos);

    ASSERT_TRUE(store.SetValue(kPassword, "Lane2Secret"));
    text = store.Describe();
    // A non-empty password is shown as four asterisks; an empty one is shown empty.
    EXPECT_NE(text.find("\nNo.9 VNDX CLIENT/SERVER PASSWORD.AN2.0.12.****\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Lane2Secret"), std::string::npos);
    EXPECT_EQ(store.Value(kPassword), "Lane2Secret");  // only the description is masked
}

TEST(ParameterHolder, SnapshotIsAPrivateCopy) {
    ParameterHolder holder;
    EXPECT_EQ(holder.Snapshot().Serialize(), kDefaultRecord);
    ParameterStore next = ParameterStore::Defaults();
    ASSERT_TRUE(next.SetValue(kMerchantId, "ABC123456789"));
    ParameterStore before = holder.Snapshot();
    holder.Replace(next);
    // A snapshot taken before Replace keeps the old values.
    EXPECT_EQ(before.Value(kMerchantId), "000000000000");
    EXPECT_EQ(holder.Snapshot().Value(kMerchantId), "ABC123456789");

    // Snapshots share their values until one is changed: the change stays in that copy.
    ParameterStore mine = holder.Snapshot();
    ASSERT_TRUE(mine.SetValue(kMerchantId, "XYZ000000001"));
    ASSERT_TRUE(mine.ResetToDefaults());
    ASSERT_TRUE(mine.SetValue(kTerminalId, "DIRTY1"));
    EXPECT_EQ(holder.Snapshot().Value(kMerchantId), "ABC123456789");
    EXPECT_EQ(holder.Snapshot().Value(kTerminalId), next.Value(kTerminalId));
    EXPECT_EQ(next.Value(kMerchantId), "ABC123456789");
    EXPECT_EQ(mine.Value(kMerchantId), "000000000000");
}

}  // namespace
}  // namespace vendrix
