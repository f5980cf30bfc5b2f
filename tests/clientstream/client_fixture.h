// The whole driver loaded and started over a simulated handset, as the system does it, and the render pin
// of its wave filter opened through the port class's client side.
#pragma once

#include <gtest/gtest.h>

#include "Adapter.h"
#include "MainMiniportObject.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ClientStreamTest : public testing::Test
{
  protected:
    // A stereo handset: its device frames are the engine's stereo frames.
    static constexpr const char* kHandset = "t4d0-116";

    void SetUp() override
    {
        KsimReset(m_KernelMode);
        pcsim::Reset();
        m_Handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(kHandset));
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(hvsim::HandsetHardwareId().c_str());
        m_Bus = std::make_unique<hvsim::SimUsbBus>(*m_Handset, m_Pdo);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_EQ(pcsim::StartDevice(m_Fdo), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (m_Fdo)
        {
            EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        }
        m_Bus.reset();
        if (m_Pdo)
            pcsim::DeletePhysicalDevice(m_Pdo);
        if (m_Driver)
            pcsim::UnloadDriver(m_Driver);
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }

    CMainMiniport* Miniport()
    {
        IMiniportPrivate* p = GetAdapterExtension(m_Fdo)->m_apMiniportPrivate[0];
        return p ? static_cast<CMainMiniport*>(p) : nullptr;
    }

    // The first PCM render pin of the wave filter.
    ULONG RenderPin()
    {
        const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(m_Fdo, "AA_Wave");
        EXPECT_NE(filter, nullptr);
        if (!filter)
            return ~0u;
        const UCHAR* pins = reinterpret_cast<const UCHAR*>(filter->Pins);
        for (ULONG i = 0; i < filter->PinCount; i++)
        {
            const KSPIN_DESCRIPTOR& ks =
                reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * filter->PinSize)->KsPinDescriptor;
            if (ks.DataFlow != KSPIN_DATAFLOW_IN || ks.Communication != KSPIN_COMMUNICATION_SINK)
                continue;
            for (ULONG r = 0; r < ks.DataRangesCount; r++)
                if (IsEqualGUIDAligned(ks.DataRanges[r]->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
                    return i;
        }
        ADD_FAILURE() << "no PCM render pin";
        return ~0u;
    }

    // A client's audio range: PCM up to these limits; the driver's intersection picks the format.
    static KSDATARANGE_AUDIO ClientRange(ULONG ulChannels, ULONG ulBits, ULONG ulRate)
    {
        KSDATARANGE_AUDIO r = {};
        r.DataRange.FormatSize = sizeof(r);
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = ulChannels;
        r.MinimumBitsPerSample = ulBits;
        r.MaximumBitsPerSample = ulBits;
        r.MinimumSampleFrequency = ulRate;
        r.MaximumSampleFrequency = ulRate;
        return r;
    }

    // Free-running (real threads and time) for the stress tests.
    KSIM_MODE m_KernelMode = KsimDeterministic;
    std::unique_ptr<hvsim::SimHandset> m_Handset;
    std::unique_ptr<hvsim::SimUsbBus> m_Bus;
    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};
