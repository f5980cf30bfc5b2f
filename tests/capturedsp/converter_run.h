// Runs a converter over a whole source signal in capture-sized blocks and collects what the ring received.
#pragma once

#include "capture_dsp_fixture.h"

struct CConverterRun
{
    IProcessingNode* m_pNode = nullptr;
    CTestRing m_Ring;
    CAPTURE_PCM_FORMAT m_Source;
    NTSTATUS m_InitStatus = STATUS_UNSUCCESSFUL;

    CConverterRun(ULONG ulSourceRate, USHORT wSourceBits, ULONG ulDestRate, USHORT wDestBits,
                  ULONG ulRingBytes = 0)
        : m_Ring(ulRingBytes ? ulRingBytes : 65536 / (6 * wDestBits / 8) * (6 * wDestBits / 8), ulDestRate,
                 wDestBits),
          m_Source(CaptureDspTest::Format(ulSourceRate, wSourceBits))
    {
        EXPECT_EQ(CreateSampleRateConverter(&m_pNode, nullptr), STATUS_SUCCESS);
        m_InitStatus = Init();
    }
    ~CConverterRun()
    {
        if (m_pNode)
            m_pNode->Release();
    }

    NTSTATUS Init()
    {
        CAPTURE_SRC_INIT init = {&m_Ring.m_Ring, m_Source};
        return m_pNode->Init(&init, sizeof(init));
    }

    // Source samples are interleaved stereo in the source width; the output in the destination width.
    std::vector<UCHAR> Run(const void* pSource, ULONG ulFrames, ULONG ulBlockFrames)
    {
        std::vector<UCHAR> out;
        const ULONG cbFrame = m_Source.wBitsPerSample / 8 * 2;
        const UCHAR* p = static_cast<const UCHAR*>(pSource);
        for (ULONG f = 0; f < ulFrames; f += ulBlockFrames)
        {
            const ULONG n = std::min(ulBlockFrames, ulFrames - f);
            EXPECT_EQ(m_pNode->Process(const_cast<UCHAR*>(p + size_t(f) * cbFrame), n), STATUS_SUCCESS);
            std::vector<UCHAR> v = m_Ring.Take();
            out.insert(out.end(), v.begin(), v.end());
        }
        EXPECT_TRUE(m_Ring.GuardsIntact());
        return out;
    }
};

// Interleaved 32-bit stereo of a signal given per channel and frame (full-scale fractions).
template <class F> std::vector<LONG> Signal32(ULONG ulFrames, F f)
{
    std::vector<LONG> v(2 * size_t(ulFrames));
    for (ULONG i = 0; i < ulFrames; i++)
    {
        for (int c = 0; c < 2; c++)
            v[2 * size_t(i) + c] = LONG(std::lround(std::clamp(f(c, i), -1.0, 1.0 - 1e-9) * 2147483647.0));
    }
    return v;
}

template <class F> std::vector<SHORT> Signal16(ULONG ulFrames, F f)
{
    std::vector<SHORT> v(2 * size_t(ulFrames));
    for (ULONG i = 0; i < ulFrames; i++)
    {
        for (int c = 0; c < 2; c++)
            v[2 * size_t(i) + c] = SHORT(std::lround(std::clamp(f(c, i), -1.0, 32767.0 / 32768.0) * 32768.0));
    }
    return v;
}

// One channel of interleaved samples.
inline std::vector<double> Channel(const std::vector<double>& v, int c, size_t skip = 0)
{
    std::vector<double> out;
    for (size_t i = 2 * skip + c; i < v.size(); i += 2)
        out.push_back(v[i]);
    return out;
}
