// The pipes of the chip classes: their sizes, format checks, frame writers and capture copies.
#include "IsoPipe.h"
#include "FloatingPointSave.h"

#include "Settings.h"

namespace
{

// The format every capture open may be rewritten to.
void RewriteToStereo48k(WAVEFORMATEX* pFormat)
{
    // The fields depend on each other: two channels of 16 bits make a 4-byte block, and 48000
    // blocks a second make 192000 bytes. Changing one of them means recomputing the rest. The
    // caller's structure is overwritten in place.
    pFormat->nChannels = 2;
    pFormat->nSamplesPerSec = 48000;
    pFormat->nAvgBytesPerSec = 192000;
    pFormat->nBlockAlign = 4;
    pFormat->wBitsPerSample = 16;
    pFormat->cbSize = 0;
}

// Shared by the multichannel and stereo checks. CPipeT4B0 does its own comparison because it takes
// 48000 alone.
BOOLEAN IsCommonRate(ULONG ulRate)
{
    return ulRate == 48000 || ulRate == 44100;
}

// Turns a verdict into a status. An accepted format stays untouched; a refused one is either
// replaced in place and reported as success, or left alone and reported as unsuccessful. After a
// success with bRewrite set, a caller must therefore read the format again. The pointer must not
// be null here; the callers check it first.
NTSTATUS CheckOrRewrite(WAVEFORMATEX* pFormat, BOOLEAN bAccepted, BOOLEAN bRewrite)
{
    if (bAccepted)
        return STATUS_SUCCESS;
    if (bRewrite)
    {
        RewriteToStereo48k(pFormat);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// 2, 4, 6 or 8 channels at 48 or 44.1 kHz, 16 bits (the 8-channel chips).
NTSTATUS CheckMultichannel(WAVEFORMATEX* pFormat, BOOLEAN bRewrite)
{
    // Without a structure there is nothing to rewrite, so null fails even when bRewrite is set.
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    ULONG n = pFormat->nChannels;
    // Six channels at 44100 Hz and 16 bits pass. One channel at 48000 Hz fails, and with bRewrite
    // becomes 48 kHz stereo. The verdict rests on channels, rate and bits alone.
    BOOLEAN bOk = (n == 2 || n == 4 || n == 6 || n == 8) && IsCommonRate(pFormat->nSamplesPerSec) &&
                  pFormat->wBitsPerSample == 16;
    return CheckOrRewrite(pFormat, bOk, bRewrite);
}

// Stereo at 48 or 44.1 kHz, 16 bits.
NTSTATUS CheckStereo(WAVEFORMATEX* pFormat, BOOLEAN bRewrite)
{
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    BOOLEAN bOk =
        pFormat->nChannels == 2 && IsCommonRate(pFormat->nSamplesPerSec) && pFormat->wBitsPerSample == 16;
    return CheckOrRewrite(pFormat, bOk, bRewrite);
}

// Derives the frame size from channels and bits rather than from nBlockAlign. Multiplying before
// dividing keeps it exact: 6 channels of 16 bits give 96 / 8 = 12 bytes.
ULONG FormatFrameBytes(const WAVEFORMATEX* pFormat)
{
    return (ULONG)pFormat->nChannels * pFormat->wBitsPerSample / 8;
}

// The capture geometry of the stereo microphone path: 200-byte packet slots, 2000-byte requests.
const ULONG kCaptureRingBytes = 12000;

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// CPipeT4A0: 8-channel playback in 16-byte device frames, stereo capture with rate detection.

CPipeT4A0::CPipeT4A0(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipeEngine(pHal, ulInterface)
{
    // The base constructor has to set m_bCapture before this body reads it. A playback packet of
    // 768 bytes is 48 device frames of 16 bytes, which is 1 ms at 48 kHz; a request is ten times
    // the packet size in both directions.
    m_usInitialPacketBytes = m_bCapture ? 200 : 768;
    m_usInitialRequestBytes = m_bCapture ? 2000 : 7680;
}

NTSTATUS CPipeT4A0::Start()
{
    // Read here, at PASSIVE_LEVEL: the writer runs at DISPATCH_LEVEL where the registry is out of reach.
    if (!m_bCapture && AdapterCommon())
    {
        // Starting from zero keeps the surround pair in its normal slots when the read leaves the
        // value untouched.
        ULONG ulValue = 0;
        AccessSetting(AdapterCommon()->GetDeviceObject(), SETTING_READ, &ulValue, sizeof(ulValue),
                      u"SendSurroundToBackIn6ChannelMode");
        // StoreFrames hands this flag to the ring writer, where it moves the last source pair of
        // 4- and 6-channel formats from slots 4-5 to slots 6-7. It is stored before the base class
        // starts, and a changed setting is picked up at the next Start.
        m_bSurroundToBack = ulValue != 0;
    }
    return CUsbAudioPipeEngine::Start();
}

NTSTATUS CPipeT4A0::CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite)
{
    UNREFERENCED_PARAMETER(ulKind);
    return CheckMultichannel(pFormat, bRewrite);
}

NTSTATUS CPipeT4A0::ApplyFormat(const WAVEFORMATEX* pFormat)
{
    // Capture sizes do not follow the format: 4-byte stereo frames, and a ring that holds six
    // requests of 2000 bytes.
    if (m_bCapture)
        return SetRingGeometry(pFormat, 4, 200, 2000, kCaptureRingBytes);
    if (!pFormat->nChannels)
        return STATUS_INVALID_PARAMETER;
    // Every format leaves in 8-channel device frames of 16 bits.
    return SetPlaybackGeometry(pFormat, 16);
}

// Takes the 16-byte device frame, the same size ApplyFormat gives the ring, not the source frame.
// A stereo source frame has 4 bytes but fills 16 in the ring.
NTSTATUS CPipeT4A0::ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat)
{
    return SetKindRates(ulKind, pFormat, 16);
}

ULONG CPipeT4A0::StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames)
{
    // Every kind arrives in 16-bit frames of the current format and leaves in 8-channel device frames.
    UNREFERENCED_PARAMETER(ulKind);
    // The result counts ring bytes, not source bytes: 48 stereo frames are 192 bytes on the way in
    // and 768 in the ring. The ring must have been set to 16-byte frames by ApplyFormat, otherwise
    // nothing is written and the result is 0.
    return m_Ring.WriteEightWide(pSource, ulFrames, m_CurrentFormat.nChannels, m_bSurroundToBack);
}

// Wraps the base write in a save and restore of the floating-point state, which kernel code must
// preserve on 32-bit x86 before it uses those registers. The save area lives on this stack frame,
// so the restore has to happen before returning.
NTSTATUS CPipeT4A0::WriteFrames(ULONG ulKind, PVOID pReserved, const VOID* pSource, ULONG ulFrames)
{
    FLOATING_POINT_SAVE_AREA save;
    NTSTATUS fp = SaveFloatingPointState(&save);
    NTSTATUS ntStatus = CUsbAudioPipeEngine::WriteFrames(ulKind, pReserved, pSource, ulFrames);
    // Restore only what was really saved; after a failed save the area holds nothing valid. The
    // write itself goes ahead either way.
    if (NT_SUCCESS(fp))
        RestoreFloatingPointState(&save);
    return ntStatus;
}

// TRUE lets the measured rate take effect; CPipeT4A0Alt passes FALSE to the same helper.
NTSTATUS CPipeT4A0::OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot)
{
    return CaptureStereo(pSlot, TRUE);
}

// ---------------------------------------------------------------------------------------------------------------
// CPipeT4B0: stereo playback at 48 kHz only, fixed sizes.

CPipeT4B0::CPipeT4B0(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipeEngine(pHal, ulInterface) {}

NTSTATUS CPipeT4B0::CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite)
{
    UNREFERENCED_PARAMETER(ulKind);
    // A rewrite request is ignored, so 44.1 kHz is refused here and the caller's format stays as
    // it was.
    UNREFERENCED_PARAMETER(bRewrite);
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    BOOLEAN bOk =
        pFormat->nChannels == 2 && pFormat->nSamplesPerSec == 48000 && pFormat->wBitsPerSample == 16;
    return bOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CPipeT4B0::ApplyFormat(const WAVEFORMATEX* pFormat)
{
    // Constants are enough because CheckFormat admits a single format: 48 frames of 4 bytes are
    // 192 bytes per millisecond, a request is ten of those, and the ring holds six requests.
    return SetRingGeometry(pFormat, 4, 192, 1920, 11520);
}

NTSTATUS CPipeT4B0::ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat)
{
    return SetKindRates(ulKind, pFormat, 4);
}

// ---------------------------------------------------------------------------------------------------------------
// CPipeT4C0: stereo playback at the format's size, mono microphone duplicated to stereo.

CPipeT4C0::CPipeT4C0(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipeEngine(pHal, ulInterface)
{
    m_usInitialPacketBytes = m_bCapture ? 200 : 192;
    m_usInitialRequestBytes = m_bCapture ? 1000 : 1920;
}

NTSTATUS CPipeT4C0::CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite)
{
    UNREFERENCED_PARAMETER(ulKind);
    return CheckStereo(pFormat, bRewrite);
}

NTSTATUS CPipeT4C0::ApplyFormat(const WAVEFORMATEX* pFormat)
{
    // The microphone delivers 2-byte mono samples, while the ring stores 4-byte stereo frames. A
    // full 100-byte packet slot thus becomes 200 ring bytes, and a 1000-byte request becomes 2000,
    // of which the ring holds six.
    if (m_bCapture)
        return SetRingGeometry(pFormat, 4, 100, 1000, kCaptureRingBytes);
    return SetPlaybackGeometry(pFormat, FormatFrameBytes(pFormat));
}

NTSTATUS CPipeT4C0::ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat)
{
    return SetKindRates(ulKind, pFormat, 4);
}

NTSTATUS CPipeT4C0::OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot)
{
    return CaptureMono(pSlot);
}

// ---------------------------------------------------------------------------------------------------------------
// CPipeT4D0: stereo playback at the format's size; no format rewrite.

CPipeT4D0::CPipeT4D0(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipeEngine(pHal, ulInterface) {}

NTSTATUS CPipeT4D0::CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite)
{
    UNREFERENCED_PARAMETER(ulKind);
    UNREFERENCED_PARAMETER(bRewrite);
    // Passing FALSE whatever the caller asked makes an unsupported format fail instead of being
    // replaced.
    return CheckStereo(pFormat, FALSE);
}

NTSTATUS CPipeT4D0::ApplyFormat(const WAVEFORMATEX* pFormat)
{
    return SetPlaybackGeometry(pFormat, FormatFrameBytes(pFormat));
}

NTSTATUS CPipeT4D0::ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat)
{
    return SetKindRates(ulKind, pFormat, 4);
}

// ---------------------------------------------------------------------------------------------------------------
// CPipeT4A0Alt: playback in the format's own frames with an alternate setting per channel count, and the
// ring's head mirrored past its end; stereo capture that measures but does not switch its rate.

CPipeT4A0Alt::CPipeT4A0Alt(PUNKNOWN pHal, ULONG ulInterface) : CUsbAudioPipeEngine(pHal, ulInterface)
{
    m_usInitialPacketBytes = m_bCapture ? 200 : 768;
    m_usInitialRequestBytes = m_bCapture ? 2000 : 7680;
}

NTSTATUS CPipeT4A0Alt::Start()
{
    if (!m_bCapture && HalUnknown())
    {
        IUsbAudioDevice* pDevice = NULL;
        // A successful query adds a reference, which is dropped again right after the one question
        // below. If the query fails, m_bSurroundLine keeps its earlier value.
        if (NT_SUCCESS(HalUnknown()->QueryInterface(IID_IUsbAudioDevice, (PVOID*)&pDevice)))
        {
            // ChooseAlternateSetting depends on this answer, so it is stored before the base class
            // starts.
            m_bSurroundLine = pDevice->IsLineEnabled(0, 9);
            pDevice->Release();
        }
    }
    return CUsbAudioPipeEngine::Start();
}

NTSTATUS CPipeT4A0Alt::CheckFormat(WAVEFORMATEX* pFormat, ULONG ulKind, BOOLEAN bRewrite)
{
    UNREFERENCED_PARAMETER(ulKind);
    return CheckMultichannel(pFormat, bRewrite);
}

NTSTATUS CPipeT4A0Alt::ApplyFormat(const WAVEFORMATEX* pFormat)
{
    if (m_bCapture)
        return SetRingGeometry(pFormat, 4, 200, 2000, kCaptureRingBytes);
    return SetPlaybackGeometry(pFormat, FormatFrameBytes(pFormat));
}

NTSTATUS CPipeT4A0Alt::ComputeRates(ULONG ulKind, const WAVEFORMATEX* pFormat)
{
    // Frames enter this ring unexpanded, so the frame size follows the format: 12 bytes for 6
    // channels, where CPipeT4A0 uses a fixed 16.
    return SetKindRates(ulKind, pFormat, FormatFrameBytes(pFormat));
}

ULONG CPipeT4A0Alt::StoreFrames(ULONG ulKind, const UCHAR* pSource, ULONG ulFrames)
{
    UNREFERENCED_PARAMETER(ulKind);
    // WritePlain moves the write position, and MirrorHead needs the old one to tell whether the
    // copy wrapped or touched the head of the ring.
    ULONG ulOldWrite = m_Ring.m_ulWrite;
    ULONG ulBytes = m_Ring.WritePlain(pSource, ulFrames * m_Ring.m_ulFrameBytes);
    // Uses the count really stored, which is smaller than the count offered when the ring runs
    // short of space.
    m_Ring.MirrorHead(ulOldWrite, ulBytes);
    return ulBytes;
}

// Reads m_CurrentFormat and the flag set by Start, so both must be settled first. Capture, and
// playback without the surround line, stay on setting 1.
NTSTATUS CPipeT4A0Alt::ChooseAlternateSetting()
{
    m_lAlternateSetting = 1;
    if (!m_bCapture && m_bSurroundLine)
    {
        switch (m_CurrentFormat.nChannels)
        {
        case 2:
            m_lAlternateSetting = 2;
            break;
        case 4:
            m_lAlternateSetting = 3;
            break;
        case 6:
            m_lAlternateSetting = 4;
            break;
        // Eight channels keep setting 1.
        default:
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPipeT4A0Alt::OnCaptureComplete(PPIPE_REQUEST_SLOT pSlot)
{
    // The rate is measured, but this class keeps its capture rate.
    return CaptureStereo(pSlot, FALSE);
}

// ---------------------------------------------------------------------------------------------------------------

NTSTATUS CreateUsbAudioPipe(USB_CHIP_CLASS ChipClass, PUNKNOWN pHal, ULONG ulInterface, POOL_TYPE PoolType,
                            ULONG ulTag, PUSBAUDIOPIPE* ppPipe)
{
    if (!ppPipe)
        return STATUS_INVALID_PARAMETER;
    *ppPipe = NULL;
    // The interface number alone decides the direction, so a number other than these two is
    // refused before anything is allocated.
    if (ulInterface != PIPE_PLAYBACK_INTERFACE && ulInterface != PIPE_CAPTURE_INTERFACE)
        return STATUS_INVALID_PARAMETER;
    BOOLEAN bCapture = ulInterface == PIPE_CAPTURE_INTERFACE;
    CUsbAudioPipeEngine* pPipe = NULL;
    switch (ChipClass)
    {
    case USB_CHIP_T4A0:
        pPipe = new (PoolType, ulTag) CPipeT4A0(pHal, ulInterface);
        break;
    case USB_CHIP_T4B0:
        // This class has playback sizes only and no capture handler.
        if (bCapture)
            return STATUS_INVALID_PARAMETER;
        pPipe = new (PoolType, ulTag) CPipeT4B0(pHal, ulInterface);
        break;
    case USB_CHIP_T4C0:
        pPipe = new (PoolType, ulTag) CPipeT4C0(pHal, ulInterface);
        break;
    case USB_CHIP_T4D0:
        if (bCapture)
            return STATUS_INVALID_PARAMETER;
        pPipe = new (PoolType, ulTag) CPipeT4D0(pHal, ulInterface);
        break;
    case USB_CHIP_T4A0_ALT:
        pPipe = new (PoolType, ulTag) CPipeT4A0Alt(pHal, ulInterface);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Kernel allocation reports failure with a null pointer, not an exception.
    if (!pPipe)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS ntStatus = pPipe->NonDelegatingQueryInterface(IID_IUsbAudioPipe, (PVOID*)ppPipe);
    // A failed query gave the caller no reference, so nobody else would free the object. After
    // success the caller holds it through the interface pointer.
    if (!NT_SUCCESS(ntStatus))
        delete pPipe;
    return ntStatus;
}
