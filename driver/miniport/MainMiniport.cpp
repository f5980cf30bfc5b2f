// CMainMiniport: interfaces, descriptors hand-out, data-range intersection, format validation, stream
// creation, the engine output, power notification and the private interface.
#include "MainMiniportObject.h"

#include "CaptureProcessor.h"
#include "EngineHost.h"
#include "IUsbAudioPipe.h"
#include "MiniportStreams.h"
#include "SettingNames.h"
#include "Settings.h"

namespace
{

// Serves one miniport object to both a wave and a topology port: it answers interface queries,
// hands out the two filter descriptors, negotiates and validates formats, and creates streams. A
// stream request passes ValidateFormat, then a factory chosen by direction and pin kind; render
// streams also go through OpenEngineOutput, which starts the engine and counts them. The engine
// starts and stops under the recursive m_Mutex, so these paths may nest their locking.
// CloseEngineOutput has to balance OpenEngineOutput, and StreamClosed has to balance StreamOpened,
// because WaitForStreamsClosed waits for the event those two drive.
template <class T> void ReleaseInterface(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

// Counts the bytes up to the end of the last field read, not the padded structure size: the field
// ends at byte 84 while sizeof is 88, so a range that states 84 bytes is still accepted.
const ULONG kAudioRangeFieldBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);

// The mask must carry one bit per channel; 0x63F has eight bits set for the eight-channel case.
// Counts without a case of their own, such as 3 or 5, get the stereo mask.
ULONG ChannelMaskOf(ULONG ulChannels)
{
    switch (ulChannels)
    {
    case 4:
        return KSAUDIO_SPEAKER_QUAD;
    case 6:
        return KSAUDIO_SPEAKER_5POINT1;
    case 8:
        return 0x63F;
    default:
        return KSAUDIO_SPEAKER_STEREO;
    }
}

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// Answers a zero output length with the size, a short one with STATUS_BUFFER_TOO_SMALL.
NTSTATUS CheckOutputLength(ULONG ulSize, ULONG ulOutputLength, PULONG pulResultLength)
{
    if (ulOutputLength == 0)
    {
        *pulResultLength = ulSize;
        // This is a warning status, so NT_SUCCESS is false for it. Callers compare with
        // STATUS_SUCCESS and return at once, which ends a size query before the output buffer is
        // touched.
        return STATUS_BUFFER_OVERFLOW;
    }
    if (ulOutputLength < ulSize)
    {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Each interface is a separate base of the object, so the cast has to name the one asked for: the
// pointers differ. IUnknown is answered through IMiniportWaveCyclic each time, which keeps the
// object's identity pointer the same. The output is cleared first, so an unknown interface leaves
// null.
NTSTATUS CMainMiniport::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppvObject = nullptr;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IMiniport) ||
        IsEqualGUIDAligned(riid, IID_IMiniportWaveCyclic))
    {
        *ppvObject = static_cast<IMiniportWaveCyclic*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IMiniportTopology))
    {
        *ppvObject = static_cast<IMiniportTopology*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IMiniportPrivate))
    {
        *ppvObject = static_cast<IMiniportPrivate*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IPowerNotify))
    {
        *ppvObject = static_cast<IPowerNotify*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IEngineHost))
    {
        if (!m_pEngineHost)
        {
            return STATUS_INVALID_PARAMETER;
        }
        // The engine host is a separate inner object and takes the reference in its own
        // QueryInterface, so this path returns before the AddRef below.
        return m_pEngineHost->GetNonDelegatingUnknown()->QueryInterface(riid, ppvObject);
    }
    else
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Works on the raw pointer because every interface stored above starts with the IUnknown
    // methods.
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CMainMiniport::DeviceObject() const
{
    // Null while there is no adapter common object. Both setting accessors take their device
    // object from here.
    return m_pAdapterCommon ? m_pAdapterCommon->GetDeviceObject() : nullptr;
}

// Lends the pointer without a reference; a caller that keeps it has to take its own.
IEngineHost* CMainMiniport::EngineHost() const
{
    return m_pEngineHost;
}

// The effect restores put a default into pData before calling and do not look at the status.
NTSTATUS CMainMiniport::ReadSetting(PCWSTR pwszName, PVOID pData, ULONG ulSize)
{
    return AccessSetting(DeviceObject(), SETTING_READ, pData, ulSize, pwszName);
}

NTSTATUS CMainMiniport::WriteSetting(PCWSTR pwszName, PVOID pData, ULONG ulSize)
{
    return AccessSetting(DeviceObject(), SETTING_WRITE, pData, ulSize, pwszName);
}

// ---------------------------------------------------------------------------------------------------------------
// The miniport mutex.

void CMainMiniport::LockConfiguration()
{
    // Waits without a timeout, so it may run only below DISPATCH_LEVEL. The mutex is recursive:
    // NewStream holds it while OpenEngineOutput and StartEngineOutput take it again, and each
    // acquisition needs its own UnlockConfiguration.
    KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
}

BOOLEAN CMainMiniport::LockConfigurationUnless(PKEVENT pGiveUp)
{
    // The mutex stands at index 0, so STATUS_WAIT_0 means it was acquired and must be released by
    // the caller. If the event ends the wait, the answer is FALSE and nothing is held. Two objects
    // fit the wait blocks built into the thread, hence no array of them is passed.
    PVOID apObjects[2] = {&m_Mutex, pGiveUp};
    return KeWaitForMultipleObjects(2, apObjects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
           STATUS_WAIT_0;
}

void CMainMiniport::UnlockConfiguration()
{
    KeReleaseMutex(&m_Mutex, FALSE);
}

BOOLEAN CMainMiniport::TryLockFromDpc()
{
    LARGE_INTEGER Zero;
    Zero.QuadPart = 0;
    // A zero timeout polls instead of blocking, which a DPC must not do. The comparison is with
    // STATUS_SUCCESS because STATUS_TIMEOUT also counts as success for NT_SUCCESS and would look
    // like an acquired mutex.
    if (KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &Zero) != STATUS_SUCCESS)
    {
        return FALSE;
    }
    // The mutex lets its owner's context in again: a DPC that interrupted a configuration path gets it
    // recursively (its state drops below 0) and must not run in the middle of that path.
    if (KeReadStateMutex(&m_Mutex) < 0)
    {
        // Gives back only the extra level: the state reads 1 when free, 0 when held once and -1
        // when held twice, so after this release the interrupted path still owns the mutex.
        KeReleaseMutex(&m_Mutex, FALSE);
        return FALSE;
    }
    return TRUE;
}

// Belongs only after a TryLockFromDpc that answered TRUE; after FALSE nothing is held.
void CMainMiniport::UnlockFromDpc()
{
    KeReleaseMutex(&m_Mutex, FALSE);
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors and intersection.

NTSTATUS CMainMiniport::GetDescription(PPCFILTER_DESCRIPTOR* ppDescription)
{
    PAGED_CODE();
    if (!ppDescription)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ports ask through this one method, so the descriptors are given in turn, each once.
    // With both initialisations done, the first call gets the wave descriptor, the second the
    // topology one and a third fails. A call made before either initialisation fails too.
    if (m_bWaveInitDone && !m_bWaveDescriptorGiven)
    {
        *ppDescription = m_Wave.pDescriptor;
        m_bWaveDescriptorGiven = 1;
        return STATUS_SUCCESS;
    }
    if (m_bTopologyInitDone && !m_bTopologyDescriptorGiven)
    {
        *ppDescription = m_Topology.pDescriptor;
        m_bTopologyDescriptorGiven = 1;
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_CONFIGURATION_ERROR;
}

// Turns a pin kind into the id it has in this filter's list. The first match wins, and a table
// without a list, or without that kind, gives PIN_NOT_PRESENT.
ULONG CMainMiniport::FindPin(const FILTER_TABLES& Tables, ULONG ulKind) const
{
    for (ULONG i = 0; Tables.pPinList && i < Tables.ulPinCount; i++)
    {
        if (Tables.pPinList[i].ulKind == ulKind)
        {
            return Tables.pPinList[i].ulId;
        }
    }
    return PIN_NOT_PRESENT;
}

// The reverse of FindPin for the wave filter. An id that is not in the list gives ULONG(-1), which
// the callers do not treat as an error: a render request with it takes the ordinary render path.
ULONG CMainMiniport::WavePinKind(ULONG ulPinId) const
{
    for (ULONG i = 0; m_Wave.pPinList && i < m_Wave.ulPinCount; i++)
    {
        if (m_Wave.pPinList[i].ulId == ulPinId)
        {
            return m_Wave.pPinList[i].ulKind;
        }
    }
    return ULONG(-1);
}

NTSTATUS CMainMiniport::DataRangeIntersection(ULONG ulPinId, PKSDATARANGE pClientRange,
                                              PKSDATARANGE pOwnRange, ULONG ulOutputLength,
                                              PVOID pResultantFormat, PULONG pulResultantFormatLength)
{
    PAGED_CODE();
    // A null output buffer is allowed only together with length 0, the size query. The client's
    // range must at least hold the common header before its GUIDs are compared.
    if (!pClientRange || !pOwnRange || !pulResultantFormatLength || (ulOutputLength && !pResultantFormat) ||
        pClientRange->FormatSize < sizeof(KSDATARANGE))
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulKind = WavePinKind(ulPinId);

    if (ulKind == WAVE_PIN_DIGITAL)
    {
        // The digital pin has one fixed format, so the client's range is matched on its GUIDs
        // alone and wildcards count as a match.
        if ((!IsEqualGUIDAligned(pClientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
             !IsEqualGUIDAligned(pClientRange->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD)) ||
            (!IsEqualGUIDAligned(pClientRange->SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) &&
             !IsEqualGUIDAligned(pClientRange->SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD)))
        {
            return STATUS_NO_MATCH;
        }
        // The specifier picks the container of the answer: a wildcard gets the plain wave format,
        // and only an explicit DirectSound request gets the DirectSound form.
        BOOLEAN bDsound;
        if (IsEqualGUIDAligned(pClientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
            IsEqualGUIDAligned(pClientRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD))
        {
            bDsound = FALSE;
        }
        else if (IsEqualGUIDAligned(pClientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        {
            bDsound = TRUE;
        }
        else
        {
            return STATUS_NO_MATCH;
        }
        const ULONG ulSize = bDsound ? sizeof(KSDATAFORMAT_DSOUND) : sizeof(KSDATAFORMAT_WAVEFORMATEX);
        NTSTATUS ntStatus = CheckOutputLength(ulSize, ulOutputLength, pulResultantFormatLength);
        if (ntStatus != STATUS_SUCCESS)
        {
            return ntStatus;
        }
        RtlZeroMemory(pResultantFormat, ulSize);
        PKSDATAFORMAT pFormat = static_cast<PKSDATAFORMAT>(pResultantFormat);
        pFormat->FormatSize = ulSize;
        // Two 16-bit channels make 2 * 16 / 8 = 4 bytes per frame, and 48000 frames of 4 bytes
        // give the 192000 bytes per second below. ValidateFormat insists on the same rate, width,
        // channels and block size.
        pFormat->SampleSize = 4;
        pFormat->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        pFormat->SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
        pFormat->Specifier = bDsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX* pWave =
            bDsound ? &static_cast<PKSDATAFORMAT_DSOUND>(pResultantFormat)->BufferDesc.WaveFormatEx
                    : &static_cast<PKSDATAFORMAT_WAVEFORMATEX>(pResultantFormat)->WaveFormatEx;
        pWave->wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
        pWave->nChannels = 2;
        pWave->nSamplesPerSec = 48000;
        pWave->nAvgBytesPerSec = 192000;
        pWave->nBlockAlign = 4;
        pWave->wBitsPerSample = 16;
        pWave->cbSize = 0;
        *pulResultantFormatLength = ulSize;
        return STATUS_SUCCESS;
    }

    // Unlike the digital pin, this path takes no wildcards. Both ranges must be long enough for
    // the audio fields before they are read through the larger type.
    if (!IsEqualGUIDAligned(pClientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(pClientRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        pClientRange->FormatSize < kAudioRangeFieldBytes || pOwnRange->FormatSize < kAudioRangeFieldBytes)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN bDsound = IsEqualGUIDAligned(pClientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    const ULONG ulSize = bDsound ? sizeof(KSDATAFORMAT_DSOUND) : sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    NTSTATUS ntStatus = CheckOutputLength(ulSize, ulOutputLength, pulResultantFormatLength);
    if (ntStatus != STATUS_SUCCESS)
    {
        return ntStatus;
    }
    const KSDATARANGE_AUDIO* pClient = reinterpret_cast<const KSDATARANGE_AUDIO*>(pClientRange);
    const KSDATARANGE_AUDIO* pOwn = reinterpret_cast<const KSDATARANGE_AUDIO*>(pOwnRange);
    // Takes the smaller of the two maxima and raises it to stereo: a client limit of 6 against 8
    // gives 6, a client limit of 1 gives 2.
    ULONG ulChannels = Smaller(pClient->MaximumChannels, pOwn->MaximumChannels);
    if (ulChannels < 2)
    {
        ulChannels = 2;
    }

    RtlZeroMemory(pResultantFormat, ulSize);
    PKSDATAFORMAT pFormat = static_cast<PKSDATAFORMAT>(pResultantFormat);
    // A data range and a data format share the same header, so the client's GUIDs carry over.
    // FormatSize and Specifier are then overwritten, because they describe the range and not the
    // answer.
    RtlCopyMemory(pFormat, pClientRange, sizeof(KSDATAFORMAT));
    pFormat->FormatSize = ulSize;
    pFormat->Specifier = bDsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The 90-byte DirectSound form has room for a plain wave format only.
    WAVEFORMATEX* pWave;
    if (bDsound)
    {
        pWave = &static_cast<PKSDATAFORMAT_DSOUND>(pResultantFormat)->BufferDesc.WaveFormatEx;
        pWave->wFormatTag = WAVE_FORMAT_PCM;
        pWave->cbSize = 0;
    }
    else
    {
        WAVEFORMATEXTENSIBLE* pExt =
            &static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(pResultantFormat)->WaveFormatExt;
        pWave = &pExt->Format;
        pWave->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        // cbSize counts the bytes after the base structure: 40 - 18 = 22. ValidateFormat refuses
        // an extensible format that states fewer.
        pWave->cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        pExt->dwChannelMask = ChannelMaskOf(ulChannels);
        pExt->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    pWave->nChannels = static_cast<USHORT>(ulChannels);

    // While a capture stream is open no second format is offered. The test stands after the length
    // check, so a size query is still answered.
    if (ulKind == WAVE_PIN_CAPTURE && m_bCaptureStreamOpen)
    {
        return STATUS_NO_MATCH;
    }
    // The best common format is the smaller maximum of each field; the minimum fields of the
    // ranges are not compared. A client limit of 96000 against 192000 gives 96000.
    const ULONG ulRate = Smaller(pClient->MaximumSampleFrequency, pOwn->MaximumSampleFrequency);
    const ULONG ulBits = Smaller(pClient->MaximumBitsPerSample, pOwn->MaximumBitsPerSample);
    pWave->nSamplesPerSec = ulRate;
    pWave->wBitsPerSample = static_cast<USHORT>(ulBits);
    // Six channels of 24 bits make 6 * 24 / 8 = 18 bytes per frame, and at 48000 Hz the next line
    // gives 864000 bytes per second.
    pWave->nBlockAlign = static_cast<USHORT>(ulChannels * ulBits / 8);
    pWave->nAvgBytesPerSec = ulRate * pWave->nBlockAlign;
    if (!bDsound)
    {
        // The container holds only valid bits: a 24-bit container says 24.
        static_cast<PKSDATAFORMAT_WAVEFORMATEXTENSIBLE>(pResultantFormat)
            ->WaveFormatExt.Samples.wValidBitsPerSample = static_cast<USHORT>(ulBits);
    }
    pFormat->SampleSize = pWave->nBlockAlign;
    *pulResultantFormatLength = ulSize;
    return STATUS_SUCCESS;
}

// On success the result points into the caller's pDataFormat and is no copy, so it lives only as
// long as that block. Each failure leaves it null.
NTSTATUS CMainMiniport::ValidateFormat(BOOLEAN bCapture, PKSDATAFORMAT pDataFormat,
                                       PWAVEFORMATEX* ppWaveFormat)
{
    if (ppWaveFormat)
    {
        *ppWaveFormat = nullptr;
    }
    if (!pDataFormat || !ppWaveFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulSize = pDataFormat->FormatSize;
    ULONG ulOffset;
    // The total size alone tells which layout the block has, and so where the wave format starts.
    // Any size other than these three is refused.
    if (ulSize == sizeof(KSDATAFORMAT_WAVEFORMATEX) || ulSize == sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
    {
        ulOffset = sizeof(KSDATAFORMAT);
    }
    else if (ulSize == sizeof(KSDATAFORMAT_DSOUND))
    {
        ulOffset = offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    }
    else
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The 90-byte DirectSound form ends with the 18-byte wave format at offset 72, so there the
    // check below lets only a cbSize of 0 through.
    PWAVEFORMATEX pWave = reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(pDataFormat) + ulOffset);
    // The wave format and its extension must lie inside the data format.
    if (ulOffset + sizeof(WAVEFORMATEX) + pWave->cbSize > ulSize)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUIDAligned(pDataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
    {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG ulChannels = pWave->nChannels;
    const ULONG ulBits = pWave->wBitsPerSample;
    const ULONG ulRate = pWave->nSamplesPerSec;

    if (IsEqualGUIDAligned(pDataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF))
    {
        if (ulRate != 48000 || ulBits != 16 || ulChannels != 2 || pWave->nBlockAlign != 4)
        {
            return STATUS_INVALID_PARAMETER;
        }
        *ppWaveFormat = pWave;
        return STATUS_SUCCESS;
    }

    if (!IsEqualGUIDAligned(pDataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (pWave->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    {
        // Without these extra bytes the valid-bits and subformat fields would lie beyond what the
        // format claims to hold, so this has to come before pExt is read.
        if (pWave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
        {
            return STATUS_INVALID_PARAMETER;
        }
        const WAVEFORMATEXTENSIBLE* pExt = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pWave);
        // Fewer valid bits than the container has are accepted, for example 20 in 24; more are
        // refused.
        if (!IsEqualGUIDAligned(pExt->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
            pExt->Samples.wValidBitsPerSample > ulBits)
        {
            return STATUS_INVALID_PARAMETER;
        }
    }
    else if (pWave->wFormatTag != WAVE_FORMAT_PCM)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Zero channels need their own test: with a block size of 0 the product would be 0 as well and
    // the comparison would hold.
    if (ulChannels == 0 || pWave->nBlockAlign != ulChannels * ulBits / 8)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (bCapture)
    {
        // Capture takes 16-bit stereo at 44100 or 48000 Hz and nothing else.
        if ((ulRate != 44100 && ulRate != 48000) || ulBits != 16 || ulChannels != 2)
        {
            return STATUS_INVALID_PARAMETER;
        }
    }
    else
    {
        if (ulChannels > m_ulMaxChannels || ulRate < 5000 || ulRate > 192000 ||
            (ulBits != 8 && ulBits != 16 && ulBits != 24))
        {
            return STATUS_INVALID_PARAMETER;
        }
        // Eight-bit samples are refused for 4, 6 and 8 channels, so 8-bit stereo passes while
        // 8-bit with six channels fails.
        if (ulBits == 8 && (ulChannels == 4 || ulChannels == 6 || ulChannels == 8))
        {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *ppWaveFormat = pWave;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Streams.

void CMainMiniport::StreamOpened()
{
    // A result of 1 marks the step from no stream to one, the only moment the event has to be
    // cleared.
    if (InterlockedIncrement(&m_lOpenStreams) == 1)
    {
        KeClearEvent(&m_NoStreamEvent);
    }
}

void CMainMiniport::StreamClosed()
{
    // A result of 0 marks the last close, which lets WaitForStreamsClosed go on.
    if (InterlockedDecrement(&m_lOpenStreams) == 0)
    {
        KeSetEvent(&m_NoStreamEvent, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS CMainMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* ppStream, PUNKNOWN pOuterUnknown,
                                  POOL_TYPE PoolType, ULONG ulPin, BOOLEAN bCapture,
                                  PKSDATAFORMAT pDataFormat, PDMACHANNEL* ppDmaChannel,
                                  PSERVICEGROUP* ppServiceGroup)
{
    PAGED_CODE();
    if (!ppStream || !ppDmaChannel || !ppServiceGroup)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    *ppServiceGroup = nullptr;

    const ULONG ulKind = WavePinKind(ulPin);
    // There can be one capture stream and one digital stream at a time; the flags are set below
    // once the factory has succeeded. Ordinary render streams have no such limit here.
    if (bCapture && m_bCaptureStreamOpen)
    {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!bCapture && ulKind == WAVE_PIN_DIGITAL && m_bDirectStreamOpen)
    {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PWAVEFORMATEX pWave = nullptr;
    NTSTATUS ntStatus = ValidateFormat(bCapture, pDataFormat, &pWave);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }

    // The factories answer a plain IUnknown and a DMA channel. Both stay in locals until
    // everything has succeeded, so the caller's outputs remain null on failure.
    PUNKNOWN pUnknown = nullptr;
    PDMACHANNEL pDma = nullptr;
    PSERVICEGROUP pGroup;
    if (bCapture)
    {
        ntStatus = NewCaptureStream(this, pOuterUnknown, PoolType, pWave, &pUnknown, &pDma);
        if (NT_SUCCESS(ntStatus))
        {
            m_bCaptureStreamOpen = 1;
        }
        pGroup = m_pCaptureServiceGroup;
    }
    else if (ulKind == WAVE_PIN_DIGITAL)
    {
        ntStatus = NewDirectStream(this, pOuterUnknown, PoolType, pDataFormat, &pUnknown, &pDma);
        if (NT_SUCCESS(ntStatus))
        {
            m_bDirectStreamOpen = 1;
        }
        pGroup = m_pCaptureServiceGroup;
    }
    else
    {
        // The first render stream drives the engine: the count is read and raised under the mutex, so two
        // streams opened at once are counted apart.
        LockConfiguration();
        // The count has to be compared before OpenEngineOutput raises it; afterwards it would be 1
        // even for the first stream.
        ntStatus = NewRenderStream(this, pOuterUnknown, PoolType, ulKind, pWave, m_lRenderStreams == 0, FALSE,
                                   &pUnknown, &pDma);
        if (NT_SUCCESS(ntStatus))
        {
            // A failed engine start still counts the stream; its RUN starts the engine again.
            OpenEngineOutput();
        }
        UnlockConfiguration();
        pGroup = m_pRenderServiceGroup;
    }
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus == STATUS_NO_MEMORY ? STATUS_INSUFFICIENT_RESOURCES : ntStatus;
    }

    // The stream objects are their own outer unknown or the port's: hand out the stream interface.
    PMINIPORTWAVECYCLICSTREAM pStream = nullptr;
    // The query takes a reference of its own, and the Release after it drops the factory's, so the
    // caller ends up owning exactly the interface reference. When the query fails, that Release
    // gives the new object back.
    ntStatus = pUnknown->QueryInterface(IID_IMiniportWaveCyclicStream, reinterpret_cast<PVOID*>(&pStream));
    pUnknown->Release();
    if (!NT_SUCCESS(ntStatus) || !pStream)
    {
        // The caller's output is still null here, so the DMA channel has to be released in this
        // place.
        ReleaseInterface(pDma);
        return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
    }
    *ppStream = pStream;
    *ppDmaChannel = pDma;
    if (pGroup)
    {
        // The caller gets its own reference while the member keeps the miniport's. A null group is
        // handed out as null and the stream still succeeds.
        pGroup->AddRef();
    }
    *ppServiceGroup = pGroup;
    // Counts the stream only after the last step that can fail, so a failed request needs no
    // matching StreamClosed.
    StreamOpened();
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::NewInternalRenderStream(PVOID* ppStream, PDMACHANNEL* ppDmaChannel,
                                                PWAVEFORMATEX pFormat, ULONG ulNoStream)
{
    PAGED_CODE();
    if (!ppStream || !ppDmaChannel)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    *ppDmaChannel = nullptr;
    if (ulNoStream)
    {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PUNKNOWN pUnknown = nullptr;
    LockConfiguration();
    // The stream belongs to no pin, hence the kind ULONG(-1), and its format does not pass
    // ValidateFormat. The TRUE marks it apart from the streams of NewStream, but it counts as a
    // render stream and can be the first one, which starts the engine.
    NTSTATUS ntStatus = NewRenderStream(this, nullptr, NonPagedPool, ULONG(-1), pFormat,
                                        m_lRenderStreams == 0, TRUE, &pUnknown, ppDmaChannel);
    if (NT_SUCCESS(ntStatus))
    {
        OpenEngineOutput();
        *ppStream = pUnknown;
    }
    UnlockConfiguration();
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// The engine output.

void CMainMiniport::GetOutputFormat(PWAVEFORMATEX pFormat, PULONG pulSpeakerConfig)
{
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    ULONG ulSpeakerConfig = m_SpeakerConfig.SpeakerConfig;
    // A bit set in m_bSpdifMask blocks that mode: an AC-3 choice with its bit set falls through to
    // the PCM branch and gets the default 48000 Hz.
    if (m_bSpdifMode == SPDIF_MODE_AC3 && !(m_bSpdifMask & SPDIF_MODE_AC3))
    {
        pFormat->wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
        pFormat->nChannels = 2;
        pFormat->nSamplesPerSec = 48000;
        pFormat->wBitsPerSample = 16;
        // The carrier has two channels, but the speaker configuration reported is 5.1, because
        // that is the layout handed to the engine.
        ulSpeakerConfig = SPEAKER_CODE_5POINT1;
    }
    else if (m_bSpdifMode == SPDIF_MODE_DTS && !(m_bSpdifMask & SPDIF_MODE_DTS))
    {
        pFormat->wFormatTag = WAVE_FORMAT_DTS;
        pFormat->nChannels = 2;
        pFormat->nSamplesPerSec = 48000;
        pFormat->wBitsPerSample = 16;
        ulSpeakerConfig = SPEAKER_CODE_5POINT1;
    }
    else
    {
        pFormat->wFormatTag = WAVE_FORMAT_PCM;
        pFormat->wBitsPerSample = 16;
        switch (m_bSpdifMode)
        {
        case SPDIF_MODE_44100:
            pFormat->nSamplesPerSec = 44100;
            break;
        case SPDIF_MODE_96000:
            pFormat->nSamplesPerSec = 96000;
            break;
        case SPDIF_MODE_192000:
            pFormat->nSamplesPerSec = 192000;
            break;
        default:
            pFormat->nSamplesPerSec = 48000;
            break;
        }
        // Only the low 16 bits select the channel count; the caller still gets the whole
        // configuration value. A code without a case means stereo.
        switch (ulSpeakerConfig & 0xFFFF)
        {
        case 3:
        case 5:
            pFormat->nChannels = 4;
            break;
        case 6:
        case 19:
        case 20:
            pFormat->nChannels = 6;
            break;
        case 7:
            pFormat->nChannels = 8;
            break;
        default:
            pFormat->nChannels = 2;
            break;
        }
    }
    pFormat->nBlockAlign = static_cast<USHORT>(pFormat->nChannels * pFormat->wBitsPerSample / 8);
    pFormat->nAvgBytesPerSec = pFormat->nSamplesPerSec * pFormat->nBlockAlign;
    if (pulSpeakerConfig)
    {
        *pulSpeakerConfig = ulSpeakerConfig;
    }
}

// May be called at any time: with the engine already running, or with no engine at all, it answers
// success and changes nothing.
NTSTATUS CMainMiniport::StartEngineOutput()
{
    if (m_bEngineRunning || !m_pEngine)
    {
        return STATUS_SUCCESS;
    }
    LockConfiguration();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Tested again under the mutex, because another thread may have started the engine after the
    // first test.
    if (!m_bEngineRunning)
    {
        WAVEFORMATEX Format;
        ULONG ulSpeakerConfig = 0;
        GetOutputFormat(&Format, &ulSpeakerConfig);
        m_pEngine->SetOutputFormat(Format.wFormatTag == WAVE_FORMAT_PCM ? ENGINE_OUTPUT_PCM16
                                                                        : ENGINE_OUTPUT_PCM24_IN_32);
        ntStatus = EngineResultToStatus(m_pEngine->Start(Format.nSamplesPerSec, ulSpeakerConfig));
        if (NT_SUCCESS(ntStatus))
        {
            // Read without the mutex by the timer callback and the position query.
            WriteNoFence(reinterpret_cast<volatile LONG*>(&m_bEngineRunning), 1);
            // The state interface is optional: if the engine has none, the start still succeeds.
            // The reference taken here is kept until CloseEngineOutput releases it.
            if (NT_SUCCESS(m_pEngine->QueryInterface(IID_IEngineStreamState,
                                                     reinterpret_cast<PVOID*>(&m_pEngineStreamState))) &&
                m_pEngineStreamState)
            {
                m_pEngineStreamState->SetState(1);
            }
        }
    }
    UnlockConfiguration();
    return ntStatus;
}

NTSTATUS CMainMiniport::OpenEngineOutput()
{
    LockConfiguration();
    // Not only for the first stream: a start that failed for an earlier one is tried again.
    NTSTATUS ntStatus = StartEngineOutput();
    // Raised even when the start failed, so that each stream's CloseEngineOutput finds a count to
    // take back.
    m_lRenderStreams++;
    UnlockConfiguration();
    return ntStatus;
}

void CMainMiniport::CloseEngineOutput()
{
    LockConfiguration();
    // Keeps a surplus close from driving the count below zero. With two streams the first close
    // leaves the engine running, and the second brings the count to 0 and stops it.
    if (m_lRenderStreams > 0)
    {
        m_lRenderStreams--;
        if (m_lRenderStreams == 0 && m_bEngineRunning)
        {
            // The store is a whole 32-bit write without a memory barrier, so the field has to be
            // that wide and readers must not infer the order of other writes from it.
            WriteNoFence(reinterpret_cast<volatile LONG*>(&m_bEngineRunning), 0);
            ReleaseInterface(m_pEngineStreamState);
            if (m_pEngine)
            {
                m_pEngine->Stop();
            }
        }
    }
    UnlockConfiguration();
}

NTSTATUS CMainMiniport::ReconfigureOutput()
{
    // Nothing to do while the engine is stopped: the next StartEngineOutput works out the format
    // from the same members.
    if (!m_bEngineRunning || !m_pEngine)
    {
        return STATUS_SUCCESS;
    }
    LockConfiguration();
    WAVEFORMATEX Format;
    ULONG ulSpeakerConfig = 0;
    GetOutputFormat(&Format, &ulSpeakerConfig);
    m_pEngine->SetOutputFormat(Format.wFormatTag == WAVE_FORMAT_PCM ? ENGINE_OUTPUT_PCM16
                                                                    : ENGINE_OUTPUT_PCM24_IN_32);
    // The arguments are the other way round from Start: here the speaker configuration comes first
    // and the rate second.
    NTSTATUS ntStatus =
        EngineResultToStatus(m_pEngine->SetDeviceRate(ulSpeakerConfig, Format.nSamplesPerSec));
    UnlockConfiguration();
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Power.

void CMainMiniport::PowerChangeNotify(POWER_STATE NewState)
{
    PAGED_CODE();
    const ULONG ulState = NewState.DeviceState;
    if (ulState == m_ulPowerState || ulState < PowerDeviceD0 || ulState > PowerDeviceD3)
    {
        return;
    }
    // The pipe runs before the streams hear of D0 and is put to sleep only after they have heard
    // of D3, so they are not told to work on a sleeping pipe. D1 and D2 leave the pipe as it is.
    if (ulState == PowerDeviceD0 && m_pUsbAudioDevice)
    {
        m_pUsbAudioDevice->SetPipeState(PIPE_STATE_RUN);
    }
    if (m_pOutputStream)
    {
        m_pOutputStream->PowerStateChanged(OUTPUT_POWER_DEVICE_STATE, &ulState);
    }
    if (m_pCaptureProcessor)
    {
        ICaptureTap* pTap = nullptr;
        if (NT_SUCCESS(
                m_pCaptureProcessor->QueryInterface(IID_ICaptureTap, reinterpret_cast<PVOID*>(&pTap))) &&
            pTap)
        {
            // PowerDeviceD0 is 1 in the enumeration, so the tap gets 1 for D0 and, for example, 4
            // for D3.
            pTap->SetPowerState(ulState == PowerDeviceD0 ? 1 : ulState);
            pTap->Release();
        }
    }
    // The pass-through stream follows the state as the engine output stream does.
    LockConfiguration();
    // The routine and its context are read and used under the mutex, so a change made under it
    // cannot pair one with the other's successor.
    if (m_DirectStreamPower.Routine)
    {
        m_DirectStreamPower.Routine(m_DirectStreamPower.Context, ulState);
    }
    UnlockConfiguration();
    if (ulState == PowerDeviceD3 && m_pUsbAudioDevice)
    {
        m_pUsbAudioDevice->SetPipeState(PIPE_STATE_SLEEP);
    }
    m_ulPowerState = ulState;
}

// ---------------------------------------------------------------------------------------------------------------
// The private interface.

NTSTATUS CMainMiniport::GetConnectionPins(PULONG pulWaveRender, PULONG pulWaveCapture, PULONG pulWaveDigital,
                                          PULONG pulTopologyRender, PULONG pulTopologyCapture,
                                          PULONG pulTopologyDigital)
{
    // Both filters must have been built. After that a pin the device lacks is no error: its output
    // gets PIN_NOT_PRESENT. Null outputs are skipped.
    if (!m_Wave.pPinList || !m_Topology.pPinList)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (pulWaveRender)
        *pulWaveRender = FindPin(m_Wave, WAVE_PIN_RENDER_BRIDGE);
    if (pulWaveCapture)
        *pulWaveCapture = FindPin(m_Wave, WAVE_PIN_CAPTURE_BRIDGE);
    if (pulWaveDigital)
        *pulWaveDigital = FindPin(m_Wave, WAVE_PIN_DIGITAL_BRIDGE);
    if (pulTopologyRender)
        *pulTopologyRender = FindPin(m_Topology, TOPOLOGY_PIN_WAVE_RENDER);
    if (pulTopologyCapture)
        *pulTopologyCapture = FindPin(m_Topology, TOPOLOGY_PIN_WAVE_CAPTURE);
    if (pulTopologyDigital)
        *pulTopologyDigital = FindPin(m_Topology, TOPOLOGY_PIN_WAVE_DIGITAL);
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::RegisterNode(ULONG ulId, IProcessingNode* pNode, ULONG ulRoute)
{
    if (!pNode)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Route 0 binds the node to a mixer control; any other route puts it on the private list
    // below.
    if (ulRoute == 0)
    {
        return BindMixerControl(ulId, pNode);
    }
    PRIVATE_NODE_ENTRY* pEntry = static_cast<PRIVATE_NODE_ENTRY*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PRIVATE_NODE_ENTRY), WAVE_POOL_TAG));
    if (!pEntry)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pEntry->ulId = ulId;
    pEntry->pNode = pNode;
    // The list holds a reference to the node for as long as the entry exists. Entries go in at the
    // head and ids are not compared, so the newest of two equal ids is found first.
    pNode->AddRef();
    pEntry->pNext = m_pPrivateNodes;
    m_pPrivateNodes = pEntry;
    return STATUS_SUCCESS;
}

NTSTATUS CMainMiniport::GetSoundEngine(ISoundEngine** ppEngine)
{
    if (!ppEngine)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppEngine = m_pEngine;
    // The pointer is lent without a reference, and without an engine the output is null along with
    // the failure.
    return m_pEngine ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CMainMiniport::WaitForStreamsClosed()
{
    PAGED_CODE();
    // Waits without a limit, so it must not be called from the thread that still has to close a
    // stream.
    KeWaitForSingleObject(&m_NoStreamEvent, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}
