// Rate stages driven outside an engine: a signal source linked into a stage, and converter pipelines that
// run blocks the way a bus pass does.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "../support/client_node_double.h"
#include "RateConversion.h"

// Delivers the next frames of a signal (the same on both planes) into a stage; silent frames are skipped
// (nothing delivered, present flag untouched) or delivered as zeros.
class CSignalSource : public CTestClientNode
{
  public:
    std::function<float(ULONG)> m_Signal;    // sample at frame index
    std::function<bool(ULONG)> m_Delivering; // whether a block starting at this frame is delivered
    ULONG m_ulFrame = 0;

    ~CSignalSource() { SetSink(nullptr); }

    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG pPresent, ULONG n, ULONG) override
    {
        ULONG ulStart = m_ulFrame;
        m_ulFrame += n;
        if (m_Delivering && !m_Delivering(ulStart))
        {
            return STATUS_SUCCESS;
        }
        for (ULONG i = 0; i < n; i++)
        {
            float f = m_Signal ? m_Signal(ulStart + i) : 0.0f;
            pL[i] = *pPresent ? pL[i] + f : f;
            pR[i] = *pPresent ? pR[i] + f : f;
        }
        *pPresent = 1;
        return STATUS_SUCCESS;
    }
};

// Links a source into a stage as the engine does (the source holds the link).
inline void LinkSource(CRateStage* pStage, IAudioNode* pSource)
{
    CBusLink* pLink = new CBusLink(pStage, pSource, 0, 0);
    pLink->NonDelegatingAddRef();
    pStage->InsertLink(pLink);
    pSource->SetSink(static_cast<IAudioStream*>(pLink));
    pLink->NonDelegatingRelease();
}

// One converter between a source stage and a destination stage at the bus rate, run block by block with
// the bus's block-size rule (the 44.1 kHz family halves its block, the 48 kHz family doubles its block, so
// that the carry stays below one block).
struct CConverterPipe
{
    CRateStage* m_pSource = nullptr;
    CRateStage* m_pDestination = nullptr;
    bool m_b44To48;
    ULONG m_ulInputFrames = 0;
    ULONG m_ulBlocks = 0;

    explicit CConverterPipe(bool b44To48) : m_b44To48(b44To48)
    {
        m_pSource = new CRateStage();
        m_pDestination = new CRateStage();
        m_pSource->Init(b44To48 ? 44100 : 48000, nullptr, nullptr, nullptr, nullptr, 0);
        m_pDestination->Init(b44To48 ? 48000 : 44100, nullptr, nullptr, nullptr, nullptr, 0);
    }
    ~CConverterPipe()
    {
        delete m_pSource;
        delete m_pDestination;
    }

    ULONG NextSourceBlock() const
    {
        ULONG ulCarry = m_pSource->CarryCount();
        if (m_b44To48)
        {
            return 128 * 201 / 441 < ulCarry ? 64 : 128;
        }
        return 128 * 39 / 480 >= ulCarry ? 256 : 128;
    }

    // Runs one block of 128 destination frames; appends them (zeros when silent) to pOut.
    void RunBlock(std::vector<float>* pOut, ULONG ulSourceBlock = 0)
    {
        ULONG b = ulSourceBlock ? ulSourceBlock : NextSourceBlock();
        m_pSource->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, b);
        m_pDestination->Mix(PASS_START_BLOCK | PASS_ALL_INPUTS, 128);
        if (m_b44To48)
        {
            Resample44To48(m_pSource, m_pDestination, b);
        }
        else
        {
            Resample48To44(m_pSource, m_pDestination, b);
        }
        m_ulInputFrames += b;
        m_ulBlocks++;
        if (pOut)
        {
            float* pL;
            float* pR;
            m_pDestination->Planes(&pL, &pR);
            for (ULONG i = 0; i < 128; i++)
            {
                pOut->push_back(m_pDestination->Present() ? pL[i] : 0.0f);
            }
        }
    }

    // Converter outputs produced so far: delivered plus carried.
    ULONG Produced() const { return m_ulBlocks * 128 + m_pSource->CarryCount(); }
};

inline double RmsDb(const std::vector<double>& v)
{
    double d = 0.0;
    for (double x : v)
    {
        d += x * x;
    }
    return 10.0 * std::log10(d / static_cast<double>(v.size()) + 1e-300);
}
