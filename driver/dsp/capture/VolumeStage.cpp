// Volume stage: a left and a right gain on interleaved stereo 16- or 32-bit PCM, and a meter of the largest
// block peak over the last 50 blocks.
#include "CaptureStages.h"

#include "CaptureSampleIo.h"
#include "Levels.h"
#include "FloatingPointSave.h"
#include "ProcessingNodeBase.h"

#include <bit>

namespace
{
constexpr ULONG kPeakBlocks = 50;

class CVolumeStage : public CProcessingNode
{
  public:
    explicit CVolumeStage(PUNKNOWN pUnknownOuter) : CProcessingNode(pUnknownOuter) {}

    void SetWidth(ULONG ulBits) { WriteNoFence(&m_lBitsPerSample, LONG(ulBits)); }

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override
    {
        if (!pBlock || cbBlock != sizeof(CAPTURE_PCM_FORMAT))
            return STATUS_UNSUCCESSFUL;
        SetWidth(static_cast<const CAPTURE_PCM_FORMAT*>(pBlock)->wBitsPerSample);
        return Reset();
    }

    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulBitsPerSample) override
    {
        // The gains are single-precision: the setter runs at PASSIVE_LEVEL from the mixer controls.
        FLOATING_POINT_SAVE_AREA Area;
        const NTSTATUS ntSave = SaveFloatingPointState(&Area);
        if (!NT_SUCCESS(ntSave))
            return ntSave;
        if (plLeft)
            WriteNoFence(&m_alGainBits[0], std::bit_cast<LONG>(DbToGain(*plLeft)));
        if (plRight)
            WriteNoFence(&m_alGainBits[1], std::bit_cast<LONG>(DbToGain(*plRight)));
        // Restoring a save that succeeded cannot fail.
        RestoreFloatingPointState(&Area);
        if (ulBitsPerSample == 16 || ulBitsPerSample == 32)
            SetWidth(ulBitsPerSample);
        return STATUS_SUCCESS;
    }

    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override
    {
        if (!pBlock || cbBlock < sizeof(ULONG))
            return STATUS_UNSUCCESSFUL;
        USHORT usPeak = 0;
        for (ULONG i = 0; i < kPeakBlocks; i++)
        {
            const SHORT sEntry = SHORT(ReadNoFence(&m_alPeaks[i]));
            if (sEntry > SHORT(usPeak))
                usPeak = USHORT(sEntry);
        }
        *static_cast<ULONG*>(pBlock) = (ULONG(usPeak) << 16) | usPeak;
        return STATUS_SUCCESS;
    }

    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override
    {
        // Each gain and the width are read once per block; SetParam may change them meanwhile.
        const double adGain[2] = {double(std::bit_cast<float>(ReadNoFence(&m_alGainBits[0]))),
                                  double(std::bit_cast<float>(ReadNoFence(&m_alGainBits[1])))};
        const LONG lBits = ReadNoFence(&m_lBitsPerSample);
        SHORT sPeak;
        if (lBits == 16)
        {
            SHORT* p = static_cast<SHORT*>(pBuffer);
            LONG lMax = 0;
            for (ULONG i = 0; i < 2 * ulFrames; i++)
            {
                const SHORT s = CaptureRoundToSample<SHORT>(double(p[i]) * adGain[i & 1]);
                p[i] = s;
                const LONG lMag = s < 0 ? -LONG(s) : LONG(s);
                if (lMag > lMax)
                    lMax = lMag;
            }
            sPeak = SHORT(lMax > 32767 ? 32767 : lMax);
        }
        else if (lBits == 32)
        {
            LONG* p = static_cast<LONG*>(pBuffer);
            LONGLONG llMax = 0;
            for (ULONG i = 0; i < 2 * ulFrames; i++)
            {
                const double y = double(p[i]) * adGain[i & 1];
                LONG l;
                if (y >= 2147483648.0)
                    l = 2147483647;
                else if (y <= -2147483648.0)
                    l = -2147483647;
                else
                    l = LONG(y);
                p[i] = l;
                const LONGLONG llMag = l < 0 ? -LONGLONG(l) : LONGLONG(l);
                if (llMag > llMax)
                    llMax = llMag;
            }
            sPeak = SHORT(llMax >> 16);
        }
        else
        {
            return STATUS_SUCCESS;
        }
        WriteNoFence(&m_alPeaks[m_ulPosition], sPeak);
        m_ulPosition = m_ulPosition + 1 >= kPeakBlocks ? 0 : m_ulPosition + 1;
        return STATUS_SUCCESS;
    }

    NTSTATUS Reset() override
    {
        for (ULONG i = 0; i < kPeakBlocks; i++)
            WriteNoFence(&m_alPeaks[i], 0);
        return STATUS_SUCCESS;
    }

  private:
    // Left and right gains (float bits, 1.0 initially), the peaks and the width: each read and written whole,
    // since the meter and the level controls run beside Process.
    volatile LONG m_alGainBits[2] = {std::bit_cast<LONG>(1.0f), std::bit_cast<LONG>(1.0f)};
    volatile LONG m_alPeaks[kPeakBlocks] = {}; // 16-bit block peaks, one word each
    ULONG m_ulPosition = 0;
    volatile LONG m_lBitsPerSample = 16;
};
} // namespace

NTSTATUS CreateVolumeStage(IProcessingNode** ppNode, ULONG ulBitsPerSample, PUNKNOWN pUnknownOuter)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    *ppNode = NULL;
    CVolumeStage* pObject = new (NonPagedPool, VOLUME_STAGE_TAG) CVolumeStage(pUnknownOuter);
    if (!pObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = pObject->NonDelegatingQueryInterface(IID_IProcessingNode, (PVOID*)ppNode);
    if (!NT_SUCCESS(status))
    {
        delete pObject;
        return status;
    }
    pObject->SetWidth(ulBitsPerSample);
    return status;
}
