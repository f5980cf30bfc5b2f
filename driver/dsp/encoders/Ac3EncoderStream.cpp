// CAc3EncoderStream: 256-frame blocks into the AC-3 encoder, six per 640 kbit/s frame, each frame an IEC
// 61937 burst at the start of a 6,144-byte half of the encoder's output ring.
#include "SpdifEncoderStream.h"

#include "FloatingPointSave.h"
#include "encoders/ac3/Ac3Encoder.h"

#define AC3_STREAM_CONFIG 15     // 3/2 with LFE, 48 kHz
#define AC3_STREAM_CONFIG2 0x49F // dialogue normalisation 31, surround mode 0, bandwidth setting 9
#define AC3_HALF_BYTES (AC3_OUTPUT_RING_BYTES / 2)

CAc3EncoderStream::CAc3EncoderStream(PUNKNOWN pUnknownOuter, IOutputStream* pNext)
    : CSpdifEncoderStream(pUnknownOuter, pNext, AC3_BLOCK_SAMPLES, AC3_BLOCK_SAMPLES * AC3_BLOCKS_PER_FRAME),
      m_pEncoder(nullptr), m_Staging(), m_usBlock(0), m_bFrameFailed(FALSE), m_ulFrames(0), m_apChannels(),
      m_aulStrides(), m_aulReserved()
{
    m_pStaging = m_Staging;
}

CAc3EncoderStream::~CAc3EncoderStream()
{
    DeleteEncoder();
}

IOutputStream* NewAc3EncoderStream(IOutputStream* pNext)
{
    CAc3EncoderStream* p = new (NonPagedPool, SPDIF_STREAM_POOL_TAG) CAc3EncoderStream(nullptr, pNext);
    if (!p)
    {
        return nullptr;
    }
    p->NonDelegatingAddRef();
    return static_cast<IOutputStream*>(p);
}

BOOLEAN CAc3EncoderStream::AcceptsChannels(ULONG ulChannels) const
{
    return ulChannels == 2 || ulChannels == 4 || ulChannels == 6;
}

NTSTATUS CAc3EncoderStream::CreateEncoder(ULONG ulBitsPerSample)
{
    UNREFERENCED_PARAMETER(ulBitsPerSample);
    m_pEncoder = CreateAc3Encoder();
    if (!m_pEncoder)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pEncoder->m_pCurrentHalf = m_pEncoder->m_OutputRing + AC3_HALF_BYTES;
    m_usBlock = 0;
    m_bFrameFailed = FALSE;
    m_ulFrames = 0;
    return STATUS_SUCCESS;
}

VOID CAc3EncoderStream::DeleteEncoder()
{
    if (m_pEncoder)
    {
        DeleteAc3Encoder(m_pEncoder);
        m_pEncoder = nullptr;
    }
}

PUCHAR CAc3EncoderStream::OutputRing()
{
    return m_pEncoder ? m_pEncoder->m_OutputRing : nullptr;
}

NTSTATUS CAc3EncoderStream::EncodeBlock(PUCHAR pHalf, BOOLEAN* pbBurstDone)
{
    *pbBurstDone = FALSE;
    CAc3Encoder* pEncoder = m_pEncoder;
    AC3_ENCODE_COMMAND& Command = pEncoder->m_Command;
    pEncoder->m_pCurrentHalf = pHalf;
    if (m_usBlock == 0)
    {
        // 3. A frame starts in a cleared half.
        RtlZeroMemory(pHalf, AC3_HALF_BYTES);
        Command.WordsWritten = 0;
        m_bFrameFailed = FALSE;
    }
    ULONG ulStatus = AC3_STATUS_BASE;
    FLOATING_POINT_SAVE_AREA Save;
    if (NT_SUCCESS(SaveFloatingPointState(&Save)))
    {
        ulStatus = EncodeStaged(pHalf);
        // Restoring a save that succeeded cannot fail.
        RestoreFloatingPointState(&Save);
    }
    else
    {
        m_bFrameFailed = TRUE;
    }
    if (ulStatus >> 16)
    {
        m_bFrameFailed = TRUE;
    }

    // 5. After the sixth block the preamble goes in front of the frame, unless the encoder refused the frame:
    // then the half stays silent rather than carry a preamble over an empty payload.
    if (++m_usBlock == AC3_BLOCKS_PER_FRAME)
    {
        if (m_bFrameFailed)
        {
            RtlZeroMemory(pHalf, AC3_HALF_BYTES);
        }
        else
        {
            USHORT* pWords = reinterpret_cast<USHORT*>(pHalf);
            pWords[0] = IEC61937_PA;
            pWords[1] = IEC61937_PB;
            pWords[2] = IEC61937_PC_AC3;
            pWords[3] = IEC61937_PD_AC3;
        }
        pEncoder->m_pCurrentHalf =
            pHalf == pEncoder->m_OutputRing ? pHalf + AC3_HALF_BYTES : pEncoder->m_OutputRing;
        m_ulFrames++;
        m_usBlock = 0;
        *pbBurstDone = TRUE;
    }
    // The encoder's own codes are informational: the stream goes on.
    return ulStatus == AC3_STATUS_BASE ? STATUS_SUCCESS : NTSTATUS(ulStatus);
}

ULONG CAc3EncoderStream::EncodeStaged(PUCHAR pHalf)
{
    CAc3Encoder* pEncoder = m_pEncoder;

    // 1. The block as doubles inside the encoder, never exactly zero.
    const ULONG ulSamples = m_ulChannels * AC3_BLOCK_SAMPLES;
    double* pInput = pEncoder->m_Input;
    if (m_ulBytesPerSample == 2)
    {
        const SHORT* ps = reinterpret_cast<const SHORT*>(m_Staging);
        for (ULONG i = 0; i < ulSamples; i++)
        {
            pInput[i] = ps[i] * (1.0 / 32768.0) + 1e-20;
        }
    }
    else
    {
        const LONG* pl = reinterpret_cast<const LONG*>(m_Staging);
        for (ULONG i = 0; i < ulSamples; i++)
        {
            pInput[i] = pl[i] * (1.0 / 2147483648.0) + 1e-20;
        }
    }

    // 2. Encoder order L, C, R, Ls, Rs, LFE over the interleaved input; a missing channel is silence.
    static const LONG kIndex[3][AC3_INPUT_CHANNELS] = {
        {0, -1, 1, -1, -1, -1}, // L R
        {0, -1, 1, 2, 3, -1},   // L R Ls Rs
        {0, 2, 1, 4, 5, 3},     // L R C LFE Ls Rs
    };
    const LONG* pIndex = kIndex[m_ulChannels / 2 - 1];
    for (ULONG c = 0; c < AC3_INPUT_CHANNELS; c++)
    {
        m_apChannels[c] = pIndex[c] >= 0 ? pInput + pIndex[c] : pInput;
        m_aulStrides[c] = pIndex[c] >= 0 ? m_ulChannels : 0;
        m_aulReserved[c] = 0;
    }

    // 4. Command 18 writes the block behind the burst preamble.
    AC3_ENCODE_COMMAND& Command = pEncoder->m_Command;
    Command.Signature = AC3_COMMAND_RECORD_SIGNATURE;
    Command.ppChannels = m_apChannels;
    Command.pStrides = m_aulStrides;
    Command.pReserved = m_aulReserved;
    Command.Config = AC3_STREAM_CONFIG;
    Command.Config2 = AC3_STREAM_CONFIG2;
    Command.pOutput = reinterpret_cast<USHORT*>(pHalf) + 4;
    Command.Zero[0] = Command.Zero[1] = 0;
    Command.BlockIndex = m_usBlock;
    return pEncoder->EncodeCommand(AC3_COMMAND_ENCODE_BLOCK, &Command).Status;
}
