// The whole driver loaded and started over a simulated handset, as the system does it, and the render pin
// of its wave filter opened through the port class's client side.
#pragma once

#include <gtest/gtest.h>

#include "../support/driver_on_handset.h"
#include "MainMiniportObject.h"
#include "WaveFilterTables.h"

#include <ksim.h>
#include <pcsim.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class ClientStreamTest : public testing::Test, protected DriverOnHandset
{
  protected:
    // A stereo handset: its device frames are the engine's stereo frames.
    static constexpr const char* kHandset = "t4d0-116";

    void SetUp() override
    {
        KsimReset(m_KernelMode);
        pcsim::Reset();
        StartDriver(*hvsim::MakeHandsetProfile(kHandset));
    }

    void TearDown() override
    {
        EXPECT_EQ(StopDriver(), STATUS_SUCCESS);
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
        const ULONG pin = FirstPcmRenderPin(m_Fdo);
        if (pin == ~0u)
            ADD_FAILURE() << "no PCM render pin";
        return pin;
    }

    // A client's audio range: PCM up to these limits; the driver's intersection picks the format.
    static KSDATARANGE_AUDIO ClientRange(ULONG ulChannels, ULONG ulBits, ULONG ulRate)
    {
        return WaveAudioRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, ulChannels,
                              ulBits, ulBits, ulRate, ulRate);
    }

    // Free-running (real threads and time) for the stress tests.
    KSIM_MODE m_KernelMode = KsimDeterministic;
};
