// CDtsEncoderStream: 512-frame blocks into the DTS encoder, each a whole 2,048-byte IEC 61937 burst in one
// half of the stream's 4,096-byte output ring.
#include "SpdifEncoderStream.h"

#include "encoders/dts/DtsEncoder.h"

CDtsEncoderStream::CDtsEncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext)
    : CSpdifEncoderStream(pUnknownOuter, pNext, DTS_FRAMES_PER_BURST, DTS_FRAMES_PER_BURST),
      m_pEncoder(nullptr), m_Staging(), m_OutputRing()
{
    m_pStaging = m_Staging;
}

CDtsEncoderStream::~CDtsEncoderStream()
{
    DeleteEncoder();
}

IOutputStream* NewDtsEncoderStream(IOutputStream* pNext)
{
    CDtsEncoderStream* p = new (NonPagedPool, SPDIF_STREAM_POOL_TAG) CDtsEncoderStream(nullptr, pNext);
    if (!p)
    {
        return nullptr;
    }
    p->NonDelegatingAddRef();
    return static_cast<IOutputStream*>(p);
}

NTSTATUS CDtsEncoderStream::CreateEncoder(ULONG ulBitsPerSample)
{
    m_pEncoder = CDtsEncoder::Create(ulBitsPerSample);
    return m_pEncoder ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID CDtsEncoderStream::DeleteEncoder()
{
    if (m_pEncoder)
    {
        CDtsEncoder::Destroy(m_pEncoder);
        m_pEncoder = nullptr;
    }
}

NTSTATUS CDtsEncoderStream::OutputStop()
{
    PAGED_CODE();
    DeleteEncoder();
    return CSpdifEncoderStream::OutputStop();
}

NTSTATUS CDtsEncoderStream::EncodeBlock(PUCHAR pHalf, BOOLEAN* pbBurstDone)
{
    // The encoder saves the floating-point state itself and writes the whole burst, preamble included.
    m_pEncoder->EncodeBurst(m_Staging, pHalf);
    *pbBurstDone = TRUE;
    return STATUS_SUCCESS;
}
