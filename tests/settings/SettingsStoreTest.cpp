// The settings store, the OS classification and the compatibility record, the text widener.
#include "SettingsFixture.h"

#include "SettingNames.h"
#include "Settings.h"

#include <cstring>

namespace
{

using SettingsStoreTest = SettingsFixture;

TEST_F(SettingsStoreTest, ReadsKeepThePresetUnlessTheValueFits)
{
    // Expected covers the whole buffer, so bytes past the stored ones count too: a stored 05 read
    // into four bytes must leave 05 EE EE EE. A value longer than the buffer is refused whole, not
    // cut to fit.
    struct Case
    {
        const char* Name;
        ULONG StoredType; // 0: no value
        std::vector<uint8_t> Stored;
        ULONG cbBuffer;
        NTSTATUS Status;
        std::vector<uint8_t> Expected; // the whole buffer afterwards (preset 0xEE)
    };
    const std::vector<uint8_t> abForty(40, 0x11);
    const Case cases[] = {
        {"absent", 0, {}, 4, STATUS_OBJECT_NAME_NOT_FOUND, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"one byte into four", REG_BINARY, {0x05}, 4, STATUS_SUCCESS, {0x05, 0xEE, 0xEE, 0xEE}},
        {"equal", REG_BINARY, {1, 2, 3, 4}, 4, STATUS_SUCCESS, {1, 2, 3, 4}},
        {"one byte longer", REG_BINARY, {1, 2, 3, 4, 5}, 4, STATUS_UNSUCCESSFUL, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"forty into four", REG_BINARY, abForty, 4, STATUS_UNSUCCESSFUL, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"stored type is not checked", REG_DWORD, {9, 0, 0, 0}, 4, STATUS_SUCCESS, {9, 0, 0, 0}},
        {"empty value", REG_BINARY, {}, 2, STATUS_SUCCESS, {0xEE, 0xEE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Each case starts without a value, or it would read what the case before it stored. The
        // result is ignored because there may be nothing to delete.
        KsimRegDeleteValue(SettingsKey().c_str(), u"Value");
        if (c.StoredType)
        {
            SetValue(SettingsKey(), u"Value", c.StoredType, c.Stored.data(), ULONG(c.Stored.size()));
        }
        std::vector<uint8_t> abBuffer(c.cbBuffer, 0xEE);
        const NTSTATUS ntStatus = AccessSetting(m_Fdo, SETTING_READ, abBuffer.data(), c.cbBuffer, u"Value");
        // The not-found status in the table stands for any failure; the exact code for an absent
        // value is not pinned down.
        if (c.Status == STATUS_OBJECT_NAME_NOT_FOUND)
        {
            EXPECT_FALSE(NT_SUCCESS(ntStatus));
        }
        else
        {
            EXPECT_EQ(ntStatus, c.Status);
        }
        EXPECT_EQ(abBuffer, c.Expected);
    }
}

TEST_F(SettingsStoreTest, WritesAreBinaryUnderSettingsOrItsSubkey)
{
    // Four different bytes show the order: 0x01020304 lies in little-endian memory as 4, 3, 2, 1,
    // and the store must copy it unchanged.
    ULONG ulValue = 0x01020304;
    EXPECT_EQ(AccessSetting(m_Fdo, SETTING_WRITE, &ulValue, sizeof(ulValue), u"SpeakerConfig"),
              STATUS_SUCCESS);
    ULONG ulType = 0;
    EXPECT_EQ(GetValue(SettingsKey(), u"SpeakerConfig", &ulType), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(ulType, ULONG(REG_BINARY));

    // The size passed is 4 bytes, the two characters without their terminator. What is stored
    // follows that size, not the string's end. The cast is needed because one parameter serves
    // both reads and writes.
    const char16_t awcText[] = u"ab";
    EXPECT_EQ(
        AccessSettingEx(m_Fdo, SETTING_WRITE, u"Sub", u"Name", REG_SZ, const_cast<char16_t*>(awcText), 4),
        STATUS_SUCCESS);
    EXPECT_EQ(GetValue(SettingsKey(u"Sub"), u"Name", &ulType), (std::vector<uint8_t>{'a', 0, 'b', 0}));
    EXPECT_EQ(ulType, ULONG(REG_SZ));

    char16_t awcRead[2] = {u'x', u'x'};
    EXPECT_EQ(AccessSettingEx(m_Fdo, SETTING_READ, u"Sub", u"Name", REG_SZ, awcRead, sizeof(awcRead)),
              STATUS_SUCCESS);
    EXPECT_EQ(awcRead[1], u'b');
}

TEST_F(SettingsStoreTest, TypesOtherThanStringBinaryAndDwordAreRefused)
{
    ULONG ulValue = 1;
    // No successful write comes before these, so a Settings key found at the end could only come
    // from a refused call. The type is thus checked before the key is created.
    for (ULONG ulType : {ULONG(REG_NONE), ULONG(REG_EXPAND_SZ), ULONG(REG_MULTI_SZ), ULONG(11)})
    {
        EXPECT_EQ(AccessSettingEx(m_Fdo, SETTING_WRITE, nullptr, u"Multi", ulType, &ulValue, 4),
                  STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(GetValue(SettingsKey(), u"Multi").empty());
    EXPECT_FALSE(KsimRegKeyExists(SettingsKey().c_str())) << "the registry is not touched";
}

TEST_F(SettingsStoreTest, ReadBufferFailureLeavesThePreset)
{
    ULONG ulStored = 7;
    SetValue(SettingsKey(), u"Value", REG_BINARY, &ulStored, 4);
    ULONG ulValue = 3;
    // The read goes through a pool block of this tag. With the allocation failing, the caller must
    // keep its 3 and not see the stored 7. The switch covers this one call only.
    KsimPoolFailTag(KsimTag("Wdm "), TRUE);
    EXPECT_EQ(AccessSetting(m_Fdo, SETTING_READ, &ulValue, 4, u"Value"), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(KsimTag("Wdm "), FALSE);
    EXPECT_EQ(ulValue, 3u);
}

TEST(AnsiToWideTest, WidensIntoBuffersWithRoom)
{
    // Sizes are in bytes. "abc" needs 6, so 5 fails; 7 leaves an odd byte that must stay
    // untouched; 8 has room for the terminator. The empty string in 2 bytes writes just the
    // terminator.
    struct
    {
        const char* Text;
        ULONG cbBuffer;
        NTSTATUS Status;
        bool bTerminated;
    } cases[] = {
        {"abc", 6, STATUS_SUCCESS, false}, {"abc", 5, STATUS_UNSUCCESSFUL, false},
        {"abc", 7, STATUS_SUCCESS, false}, {"abc", 8, STATUS_SUCCESS, true},
        {"", 2, STATUS_SUCCESS, true},     {"abc", 0, STATUS_UNSUCCESSFUL, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.Text << " into " << c.cbBuffer);
        char16_t awc[8];
        // The fill makes stray writes visible: for "abc" into 6 bytes, bytes 6 to 15 must still be
        // 0x55, which also shows that no terminator was written.
        std::memset(awc, 0x55, sizeof(awc));
        EXPECT_EQ(AnsiToWide(c.Text, awc, c.cbBuffer), c.Status);
        if (NT_SUCCESS(c.Status))
        {
            for (size_t i = 0; c.Text[i]; i++)
            {
                EXPECT_EQ(awc[i], char16_t(c.Text[i]));
            }
            if (c.bTerminated)
            {
                EXPECT_EQ(awc[std::strlen(c.Text)], 0);
            }
            // Nothing beyond the buffer is written.
            const uint8_t* pb = reinterpret_cast<const uint8_t*>(awc);
            for (size_t i = c.cbBuffer; i < sizeof(awc); i++)
            {
                EXPECT_EQ(pb[i], 0x55);
            }
        }
    }
    char16_t awc[4];
    EXPECT_EQ(AnsiToWide(nullptr, awc, sizeof(awc)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(AnsiToWide("a", nullptr, 4), STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------------------------------------------------------
// OS classes and the compatibility record.

class OsClassTest : public SettingsFixture
{
  protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        // The class is cached across tests, so it is dropped on both sides: an earlier answer must
        // not reach this test, nor this test's answer a later one.
        ResetOsClassCache();
    }
    void TearDown() override
    {
        ResetOsClassCache();
        SettingsFixture::TearDown();
    }
};

TEST_F(OsClassTest, ClassByPortEventsAndWdmVersion)
{
    // Without port events the class is 5, whatever the version. When making a port fails, their
    // absence proves nothing and the version decides, as in the last row. From minor 0x20 up the
    // class is 1, 0x10 gives 2, 0x05 gives 3 and 0x00 gives 4.
    struct
    {
        bool bPortEvents;
        bool bFailNewPort;
        UCHAR Minor;
        ULONG Class;
    } cases[] = {
        {false, false, 0x30, 5}, {true, false, 0x30, 1}, {true, false, 0x20, 1}, {true, false, 0x10, 2},
        {true, false, 0x05, 3},  {true, false, 0x00, 4}, {true, true, 0x10, 2},  {false, true, 0x20, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "events " << c.bPortEvents << " fail " << c.bFailNewPort
                                        << " minor " << int(c.Minor));
        ResetOsClassCache();
        pcsim::GetConfig().bPortEvents = c.bPortEvents;
        pcsim::GetConfig().bFailNewPort = c.bFailNewPort;
        KsimSetWdmVersion(1, c.Minor);
        EXPECT_EQ(GetOsClass(), c.Class);
        // Cached: a changed platform does not change the answer.
        KsimSetWdmVersion(1, 0x30);
        pcsim::GetConfig().bPortEvents = true;
        // In the row with minor 0x10, for example, the platform now looks like class 1 but the
        // answer stays 2.
        EXPECT_EQ(GetOsClass(), c.Class);
    }
    pcsim::GetConfig() = pcsim::Config();
    ResetOsClassCache();
    // Minor 0x99 alone would pass for the newest class, so this fails if the major number is left
    // out of the comparison.
    KsimSetWdmVersion(0, 0x99);
    EXPECT_EQ(GetOsClass(), 4u) << "a system below WDM 1.00 counts as the oldest WDM class";
    EXPECT_EQ(pcsim::LiveObjectCount(), 0u) << "the probe ports are released";
}

TEST_F(OsClassTest, WorkaroundLevelByClassVersionAndUpdateKeys)
{
    const char16_t kUpdate[] = u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Up"
                               u"dates\\W98.SE\\UPD269601";
    // In class 4, version 3 gives level 2, versions 6 and 9 give 3, and version 1 gives 0, or 1
    // when the update key exists. In class 3, version 7 gives 1 and 6 gives 0. Classes 2 and 1
    // stay at 0, even with the key present. Without a version the record holds 0.
    struct
    {
        UCHAR Minor;
        bool bVersion;
        ULONG ulVersion;
        bool bUpdateKey;
        ULONG Class;
        ULONG Level;
        ULONG Version;
    } cases[] = {
        {0x00, true, 3, false, 4, 2, 3}, {0x00, true, 6, false, 4, 3, 6}, {0x00, true, 9, false, 4, 3, 9},
        {0x00, true, 1, false, 4, 0, 1}, {0x00, true, 1, true, 4, 1, 1},  {0x00, false, 0, true, 4, 1, 0},
        {0x05, true, 7, false, 3, 1, 7}, {0x05, true, 6, false, 3, 0, 6}, {0x10, true, 3, true, 2, 0, 3},
        {0x20, true, 9, false, 1, 0, 9},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "minor " << int(c.Minor) << " version " << c.ulVersion << " key " << c.bUpdateKey);
        ResetOsClassCache();
        KsimSetWdmVersion(1, c.Minor);
        pcsim::GetConfig().bPortClsVersion = c.bVersion;
        pcsim::GetConfig().ulPortClsVersion = c.ulVersion;
        // The key outlives a row, so it is created or deleted explicitly each time.
        if (c.bUpdateKey)
        {
            KsimRegCreateKey(kUpdate);
        }
        else
        {
            KsimRegDeleteTree(kUpdate);
        }
        const COMPATIBILITY_INFO& info = GetCompatibilityInfo();
        EXPECT_EQ(info.OsClass, c.Class);
        EXPECT_EQ(info.WorkaroundLevel, c.Level);
        EXPECT_EQ(info.PortClsVersion, c.Version);
    }
    // The key lies outside the device's own key, so the test removes it itself.
    KsimRegDeleteTree(kUpdate);
}

} // namespace
