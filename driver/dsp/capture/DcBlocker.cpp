// DC blocker: a one-pole high-pass, y = (x - x_prev) a + y_prev R, on interleaved stereo 16- or 32-bit PCM.
#include "CaptureStages.h"

#include "CaptureSampleIo.h"
#include "ProcessingNodeBase.h"

namespace
{
// a = (1 + R) / 2, so the gain at half the sample rate is 1; -3 dB at 7.2 Hz for 48 kHz.
constexpr float kDifferenceGain = 0.999529f;
// Being below 1, it makes a constant input's output decay, halving about every 735 frames.
constexpr float kPole = 0.99905795f;

// Until Init succeeds the width is zero, so Process leaves the buffer untouched.
class CDcBlocker : public CProcessingNode
{
  public:
    explicit CDcBlocker(PUNKNOWN pUnknownOuter) : CProcessingNode(pUnknownOuter) {}

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override
    {
        // A rejected block returns before anything changes, so the earlier format and history stay
        // in force.
        if (!pBlock || cbBlock != sizeof(CAPTURE_PCM_FORMAT))
            return STATUS_UNSUCCESSFUL;
        RtlCopyMemory(&m_Format, pBlock, sizeof(m_Format));
        return Reset();
    }

    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override
    {
        if (m_Format.wBitsPerSample == 16)
            Filter(static_cast<SHORT*>(pBuffer), ulFrames);
        else if (m_Format.wBitsPerSample == 32)
            Filter(static_cast<LONG*>(pBuffer), ulFrames);
        return STATUS_SUCCESS;
    }

    NTSTATUS Reset() override
    {
        for (int c = 0; c < 2; c++)
        {
            m_afPrevIn[c] = 0.0f;
            m_afPrevOut[c] = 0.0f;
        }
        return STATUS_SUCCESS;
    }

  private:
    template <class T> void Filter(T* pSamples, ULONG ulFrames)
    {
        for (ULONG i = 0; i < ulFrames; i++)
        {
            for (int c = 0; c < 2; c++)
            {
                T& rSample = pSamples[2 * i + c];
                const float x = float(rSample);
                // After Reset, a constant input of 1000 gives 999.529, then about 998.587 as the
                // difference term drops to zero and only the feedback remains.
                const double y = (double(x) - double(m_afPrevIn[c])) * double(kDifferenceGain) +
                                 double(m_afPrevOut[c]) * double(kPole);
                // The history keeps y before it is rounded to an integer sample, so that rounding
                // error is not fed back. The input is saved from x because rSample is overwritten
                // next.
                m_afPrevOut[c] = float(y);
                m_afPrevIn[c] = x;
                rSample = CaptureRoundToSample<T>(y);
            }
        }
    }

    CAPTURE_PCM_FORMAT m_Format = {};
    float m_afPrevIn[2] = {};
    float m_afPrevOut[2] = {};
};
} // namespace

NTSTATUS CreateDcBlocker(IProcessingNode** ppNode, PUNKNOWN pUnknownOuter)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    *ppNode = NULL;
    CDcBlocker* pObject = new (NonPagedPool, DC_BLOCKER_TAG) CDcBlocker(pUnknownOuter);
    if (!pObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The caller gets the object only through this query, so on failure it is deleted here.
    NTSTATUS status = pObject->NonDelegatingQueryInterface(IID_IProcessingNode, (PVOID*)ppNode);
    if (!NT_SUCCESS(status))
        delete pObject;
    return status;
}
