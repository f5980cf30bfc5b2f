// Sample-rate converter of the capture clients: source frames (stereo, 16 or 32 bits) into a destination ring
// (16, 24 or 32 bits) at the client's rate.
#include "CaptureStages.h"

#include "ProcessingNodeBase.h"

namespace
{
class CSampleRateConverter : public CProcessingNode
{
  public:
    explicit CSampleRateConverter(PUNKNOWN pUnknownOuter) : CProcessingNode(pUnknownOuter) {}

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override
    {
        if (!pBlock || cbBlock < sizeof(CAPTURE_SRC_INIT))
            return STATUS_INSUFFICIENT_RESOURCES;
        const CAPTURE_SRC_INIT* pInit = static_cast<const CAPTURE_SRC_INIT*>(pBlock);
        m_pRing = pInit->pRing;
        m_Source = pInit->Source;
        return STATUS_SUCCESS;
    }

    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override
    {
        if (!m_pRing || !m_pRing->pBase || !m_pRing->ulSize)
            return STATUS_SUCCESS;
        if (m_Source.nSamplesPerSec == m_pRing->Format.nSamplesPerSec &&
            m_Source.wBitsPerSample == m_pRing->Format.wBitsPerSample)
        {
            const PUCHAR pSource = static_cast<PUCHAR>(pBuffer);
            const ULONG ulSize = m_pRing->ulSize;
            ULONG ulOffset = m_pRing->ulWriteOffset % ulSize;
            ULONG ulBytes = ulFrames * (m_Source.wBitsPerSample / 8) * 2;
            ULONG ulDone = 0;
            while (ulDone < ulBytes)
            {
                ULONG ulChunk = ulSize - ulOffset;
                if (ulChunk > ulBytes - ulDone)
                    ulChunk = ulBytes - ulDone;
                RtlCopyMemory(m_pRing->pBase + ulOffset, pSource + ulDone, ulChunk);
                ulDone += ulChunk;
                ulOffset = (ulOffset + ulChunk) % ulSize;
            }
            m_pRing->ulWriteOffset = ulOffset;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Reset() override { return STATUS_SUCCESS; }

  private:
    PCAPTURE_RING m_pRing = NULL;
    CAPTURE_PCM_FORMAT m_Source = {};
};
} // namespace

NTSTATUS CreateSampleRateConverter(IProcessingNode** ppNode, PUNKNOWN pUnknownOuter)
{
    if (!ppNode)
        return STATUS_INVALID_PARAMETER;
    *ppNode = NULL;
    CSampleRateConverter* pObject = new (NonPagedPool, SRC_OBJECT_TAG) CSampleRateConverter(pUnknownOuter);
    if (!pObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = pObject->NonDelegatingQueryInterface(IID_IProcessingNode, (PVOID*)ppNode);
    if (!NT_SUCCESS(status))
        delete pObject;
    return status;
}
