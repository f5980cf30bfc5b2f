// An adapter device of the port class without a driver of its own: enough for the settings store.
#pragma once

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Adjacent literals join into one path. SetUp gives it to the physical device as its driver key,
// so the store under test and the helpers below address the same key.
inline const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{"
                                     u"4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001";

// Without a subkey this is kDriverKey plus \Settings; SettingsKey(u"Sub") ends in
// \0001\Settings\Sub.
inline std::u16string SettingsKey(const char16_t* pwszSubkey = nullptr)
{
    std::u16string str = std::u16string(kDriverKey) + u"\\Settings";
    if (pwszSubkey)
    {
        str += u"\\";
        str += pwszSubkey;
    }
    return str;
}

class SettingsFixture : public ::testing::Test
{
  protected:
    static NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    static NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

    void SetUp() override
    {
        // TearDown compares its counts with zero, not with a starting value, so both resets come
        // before anything is created.
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        m_Driver = KsimCreateDriverObject(u"\\Driver\\settings");
        ASSERT_EQ(PcInitializeAdapterDriver(m_Driver, nullptr, NoAddDevice), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        // The port class keeps the first PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the extension
        // for itself; the 128 bytes on top are the adapter's.
        ASSERT_EQ(PcAddAdapterDevice(m_Driver, m_Pdo, NoStart, 5, PORT_CLASS_DEVICE_EXTENSION_SIZE + 128),
                  STATUS_SUCCESS);
        // The call takes a reference on the top of the stack, which is dropped at once. m_Fdo is
        // therefore a borrowed pointer, good until TearDown removes the device.
        m_Fdo = IoGetAttachedDeviceReference(m_Pdo);
        ObDereferenceObject(m_Fdo);
    }

    void TearDown() override
    {
        // The stack comes down from the top, and the leak checks follow only when device, physical
        // device and driver object are gone.
        EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        pcsim::DeletePhysicalDevice(m_Pdo);
        KsimDeleteDriverObject(m_Driver);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    void SetValue(const std::u16string& strKey, const char16_t* pwszName, ULONG ulType, const void* pData,
                  ULONG cbData)
    {
        ASSERT_EQ(KsimRegSetValue(strKey.c_str(), pwszName, ulType, pData, cbData), STATUS_SUCCESS);
    }

    // The stored value, or an empty vector with ulType 0 when it is absent.
    std::vector<uint8_t> GetValue(const std::u16string& strKey, const char16_t* pwszName,
                                  ULONG* pulType = nullptr)
    {
        ULONG ulType = 0;
        // cbData goes in as the capacity and comes back as the stored size, to which the buffer is
        // cut. A stored empty value also gives an empty vector; its type tells it from an absent
        // one.
        ULONG cbData = 4096;
        std::vector<uint8_t> abData(cbData);
        if (!NT_SUCCESS(KsimRegGetValue(strKey.c_str(), pwszName, &ulType, abData.data(), &cbData)))
        {
            abData.clear();
            ulType = 0;
        }
        else
        {
            abData.resize(cbData);
        }
        if (pulType)
        {
            *pulType = ulType;
        }
        return abData;
    }

    void WriteSandboxFile(const char16_t* pwszKernelPath, const void* pData, size_t cbData)
    {
        char szHost[1024];
        ASSERT_TRUE(KsimSandboxPath(pwszKernelPath, szHost, sizeof(szHost)));
        std::filesystem::create_directories(std::filesystem::path(szHost).parent_path());
        // The stream closes on return, so the file is complete before the code under test opens
        // it.
        std::ofstream out(szHost, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(pData), std::streamsize(cbData));
    }

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};
