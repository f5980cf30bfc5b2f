// CVoiceRecorder: open, close and the duration query of a recorder's WAV file, and the formats on both sides.
#include "VoiceRecorder.h"

#include "SettingNames.h"
#include "Settings.h"

namespace
{

// These values are compared with m_ulIndex and with the Recorder word of a request, and
// CreateVoiceRecorders hands out its loop index as m_ulIndex. The order of the setting names there
// must therefore match these three numbers.
const ULONG kRecorderRecord = 0, kRecorderPlayback = 1, kRecorderMixture = 2;
// Bounds both directions: Record converts at most this much stream audio per step, and Play reads
// at most this many file bytes per step. Longer requests are served by looping.
const ULONG kConvertBufferBytes = 8192;
// Size of each of the two history arrays, enough for 256 floats.
const ULONG kHistoryBytes = 1024;

// Describes 16-bit PCM whatever the tag is. Block align and byte rate follow from the channel
// count: stereo at 48000 Hz gives 4 bytes per frame and 192000 bytes per second.
void SetFormat(VOICE_RECORDER_FORMAT* p, USHORT usTag, ULONG ulRate, ULONG ulChannels, ULONG ulMask)
{
    RtlZeroMemory(p, sizeof(*p));
    p->Format.wFormatTag = usTag;
    p->Format.nChannels = USHORT(ulChannels);
    p->Format.nSamplesPerSec = ulRate;
    p->Format.wBitsPerSample = 16;
    p->Format.nBlockAlign = USHORT(2 * ulChannels);
    p->Format.nAvgBytesPerSec = p->Format.nBlockAlign * ulRate;
    // The bytes that follow the basic header in the extensible layout: 2 for the valid bits, 4 for
    // the channel mask and 16 for the subformat GUID.
    p->Format.cbSize = 22;
    p->ValidBitsPerSample = 16;
    p->ChannelMask = ulMask;
    p->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// Stream bytes per conversion block between the 48000 Hz stereo stream and a 16-bit file, and the converter,
// by rate and channels; FALSE for a file format the recorders do not convert.
BOOLEAN ConversionBlock(ULONG ulRate, ULONG ulChannels, BOOLEAN bPlayback, PULONG pulBlockBytes,
                        PFN_RECORDER_CONVERT* ppfnConvert)
{
    // On a FALSE return neither output is written, so callers must not rely on the block size or
    // the converter then.
    if (ulChannels != 1 && ulChannels != 2)
        return FALSE;
    PFN_RECORDER_CONVERT pfn = nullptr;
    // A 48000 Hz stereo file equals the stream: block size 0 and a null converter make Record and
    // Play pass the bytes straight to the file's ring. Mono works on one 16-bit stereo stream
    // frame, 4 bytes.
    if (ulRate == 48000)
    {
        *pulBlockBytes = ulChannels == 2 ? 0 : 4;
        if (ulChannels == 1)
            pfn = bPlayback ? ConvertMonoToStereo : ConvertStereoToMono;
    }
    else if (ulRate == 8000)
    {
        *pulBlockBytes = bPlayback ? 48 : 24;
        // One frame at 8000 Hz spans six at 48000 Hz, so six stereo stream frames of 4 bytes make
        // the recording block of 24. The playback block of 48 covers two file frames.
        if (bPlayback)
            pfn = ulChannels == 2 ? Convert8kTo48kStereo : Convert8kTo48kMonoToStereo;
        else
            pfn = ulChannels == 2 ? Convert48kTo8kStereo : Convert48kTo8kMono;
    }
    else
    {
        return FALSE;
    }
    if (ppfnConvert)
        *ppfnConvert = pfn;
    return TRUE;
}

} // namespace

// Fills the format even for a combination it then refuses. Six channels, for example, get a
// complete extensible format with mask 0x3F, yet the result is FALSE because ConversionBlock takes
// only one or two channels.
BOOLEAN ChooseRecordingFormat(ULONG ulRate, ULONG ulChannels, VOICE_RECORDER_FORMAT* pFormat,
                              PULONG pulBlockBytes, PFN_RECORDER_CONVERT* ppfnConvert)
{
    ULONG ulMask = 0;
    // Each listed mask has as many bits set as there are channels: 0x33 has four, 0x63F has eight.
    // Any other count keeps mask 0, which assigns no speaker positions.
    switch (ulChannels)
    {
    case 1:
        ulMask = 0x1;
        break;
    case 2:
        ulMask = 0x3;
        break;
    case 4:
        ulMask = 0x33;
        break;
    case 6:
        ulMask = 0x3F;
        break;
    case 8:
        ulMask = 0x63F;
        break;
    default:
        break;
    }
    SetFormat(pFormat, ulChannels <= 2 ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE, ulRate, ulChannels,
              ulMask);
    return ConversionBlock(ulRate, ulChannels, FALSE, pulBlockBytes, ppfnConvert);
}

// Judges the format of a file that is already open, so unlike the recording side it can refuse
// only after OpenWave has run.
BOOLEAN ChoosePlaybackConversion(const VOICE_RECORDER_FORMAT& Format, PULONG pulBlockBytes,
                                 PFN_RECORDER_CONVERT* ppfnConvert)
{
    if (Format.Format.wFormatTag != WAVE_FORMAT_PCM && Format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return FALSE;
    if (Format.Format.wBitsPerSample != 16)
        return FALSE;
    return ConversionBlock(Format.Format.nSamplesPerSec, Format.Format.nChannels, TRUE, pulBlockBytes,
                           ppfnConvert);
}

CVoiceRecorder::CVoiceRecorder(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, ULONG ulIndex)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject), m_pFile(nullptr),
      m_ulIndex(ulIndex), m_StreamFormat{}, m_FileFormat{}, m_bOpen(0), m_pfnConvert(nullptr),
      m_ulBlockBytes(0), m_ulPendingSize(0), m_ulPending(0), m_pPending(nullptr),
      m_ulHistoryIndex(0), m_apfHistory{}, m_pConvertBuffer(nullptr)
{
    // The stream side is fixed here, and Open checks it again before it picks a converter.
    SetFormat(&m_StreamFormat, WAVE_FORMAT_PCM, 48000, 2, 0x3);
    // Two locks with different jobs: the spin lock guards what Process uses, while the mutex
    // serialises Open, Close and the duration query, which may wait. Where both are needed, the
    // mutex is taken first.
    KeInitializeSpinLock(&m_ProcessLock);
    KeInitializeMutex(&m_ControlMutex, 0);
}

CVoiceRecorder::~CVoiceRecorder()
{
    Close();
}

// May be called repeatedly and on a half-opened recorder, since every pointer is tested before
// use. Open calls it while already holding the mutex; a kernel mutex can be taken again by its
// owner, as long as each wait has its own release.
void CVoiceRecorder::Close()
{
    PAGED_CODE();
    KeWaitForSingleObject(&m_ControlMutex, Executive, KernelMode, FALSE, nullptr);
    // Process may run on another processor: it lets go of the file and the buffers first.
    KIRQL Irql;
    KeAcquireSpinLock(&m_ProcessLock, &Irql);
    m_bOpen = 0;
    CWaveFile* pFile = m_pFile;
    // The pointers are moved to locals under the spin lock and released after it. Finishing the
    // file waits for queued work and does file I/O, which is impossible at the raised IRQL.
    PVOID apBlocks[] = {m_pPending, m_pConvertBuffer, m_apfHistory[0], m_apfHistory[1]};
    m_pFile = nullptr;
    m_pPending = nullptr;
    m_pConvertBuffer = nullptr;
    m_apfHistory[0] = m_apfHistory[1] = nullptr;
    m_pfnConvert = nullptr;
    m_ulBlockBytes = m_ulPendingSize = 0;
    m_ulPending = 0;
    m_ulHistoryIndex = 0;
    KeReleaseSpinLock(&m_ProcessLock, Irql);
    if (pFile)
    {
        pFile->Finish();
        pFile->Close();
        delete pFile;
    }
    for (PVOID p : apBlocks)
    {
        if (p)
            ExFreePoolWithTag(p, VOICE_RECORDER_POOL_TAG);
    }
    KeReleaseMutex(&m_ControlMutex, FALSE);
}

// The rate and channel arguments matter only for the two recording indexes; playback takes its
// format from the file. A failure at any step leaves the recorder closed with nothing allocated.
NTSTATUS CVoiceRecorder::Open(PCWSTR pwszPath, ULONG ulRate, ULONG ulChannels)
{
    PAGED_CODE();
    KeWaitForSingleObject(&m_ControlMutex, Executive, KernelMode, FALSE, nullptr);
    if (m_bOpen || m_pFile)
        Close();
    // The recording's format and its converter come first: an unsupported one creates no file.
    ULONG ulBlockBytes = 0;
    PFN_RECORDER_CONVERT pfnConvert = nullptr;
    const BOOLEAN bRecording = m_ulIndex == kRecorderRecord || m_ulIndex == kRecorderMixture;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (bRecording && !ChooseRecordingFormat(ulRate, ulChannels, &m_FileFormat, &ulBlockBytes, &pfnConvert))
        ntStatus = STATUS_UNSUCCESSFUL;
    // Both sides' converters take the stream as 48000 Hz 16-bit stereo.
    if (m_StreamFormat.Format.nSamplesPerSec != 48000 || m_StreamFormat.Format.wBitsPerSample != 16 ||
        m_StreamFormat.Format.nChannels != 2)
        ntStatus = STATUS_UNSUCCESSFUL;
    CWaveFile* pFile = nullptr;
    if (NT_SUCCESS(ntStatus))
    {
        pFile = new (NonPagedPool, VOICE_RECORDER_POOL_TAG) CWaveFile(m_pDeviceObject);
        if (!pFile)
            ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus))
    {
        // Stored before the file is opened, so that from here on a failure is cleaned up by Close,
        // which deletes the object. Process still stays out because m_bOpen is 0.
        m_pFile = pFile;
        ntStatus = pFile->OpenWave(pwszPath, bRecording, &m_FileFormat);
        if (NT_SUCCESS(ntStatus) && !bRecording &&
            !ChoosePlaybackConversion(m_FileFormat, &ulBlockBytes, &pfnConvert))
            ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_ulBlockBytes = ulBlockBytes;
        // Twice the block leaves room for both uses: Record gathers one block here and converts it
        // in place, and Play converts a small batch into it, 96 bytes for a block of 48. Without a
        // converter the size is 0 and no buffer is needed.
        m_ulPendingSize = 2 * ulBlockBytes;
        if (ulBlockBytes)
            m_pPending = static_cast<PUCHAR>(
                ExAllocatePoolWithTag(NonPagedPool, m_ulPendingSize, VOICE_RECORDER_POOL_TAG));
        m_pConvertBuffer = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, kConvertBufferBytes, VOICE_RECORDER_POOL_TAG));
        for (float*& pf : m_apfHistory)
            pf = static_cast<float*>(
                ExAllocatePoolWithTag(NonPagedPool, kHistoryBytes, VOICE_RECORDER_POOL_TAG));
        if ((ulBlockBytes && !m_pPending) || !m_pConvertBuffer || !m_apfHistory[0] || !m_apfHistory[1])
            ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(ntStatus))
    {
        // Frees whichever allocations succeeded. The release that follows matches the wait at the
        // top of this method; Close has already balanced its own.
        Close();
        KeReleaseMutex(&m_ControlMutex, FALSE);
        return ntStatus;
    }
    // The converters carry history from call to call, so a new file starts from zeros rather than
    // from uninitialised pool memory.
    RtlZeroMemory(m_apfHistory[0], kHistoryBytes);
    RtlZeroMemory(m_apfHistory[1], kHistoryBytes);
    // Process sees the recorder open only with everything in place.
    KIRQL Irql;
    KeAcquireSpinLock(&m_ProcessLock, &Irql);
    m_pfnConvert = pfnConvert;
    m_ulPending = 0;
    m_ulHistoryIndex = 0;
    m_bOpen = 1;
    KeReleaseSpinLock(&m_ProcessLock, Irql);
    KeReleaseMutex(&m_ControlMutex, FALSE);
    return STATUS_SUCCESS;
}

// Command 0 closes, 1 opens, and 2 does nothing here because GetParam delivers its answer. A block
// meant for another recorder index is refused with STATUS_NOT_IMPLEMENTED.
NTSTATUS CVoiceRecorder::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(VOICE_RECORDER_BLOCK))
        return STATUS_NOT_IMPLEMENTED;
    VOICE_RECORDER_BLOCK* p = static_cast<VOICE_RECORDER_BLOCK*>(pBlock);
    if (p->Recorder != m_ulIndex)
        return STATUS_NOT_IMPLEMENTED;
    switch (p->Command)
    {
    case 0:
        Close();
        return STATUS_SUCCESS;
    case 1: {
        // The path must end within its 256 characters.
        ULONG n = 0;
        // The bound is tested before the character, so a path without a terminator stops at the
        // end of the array and is rejected below, as is an empty one.
        while (n < VOICE_RECORDER_PATH_CHARS && p->Path[n])
            n++;
        if (n == 0 || n == VOICE_RECORDER_PATH_CHARS)
            return STATUS_INVALID_PARAMETER;
        // The channel word is taken whole: a count cut to its low half would record another format than
        // the one asked for.
        if (p->Channels > 0xFFFF)
            return STATUS_INVALID_PARAMETER;
        return Open(p->Path, p->SampleRate, p->Channels);
    }
    case 2:
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS CVoiceRecorder::GetParam(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(VOICE_RECORDER_BLOCK))
        return STATUS_NOT_IMPLEMENTED;
    VOICE_RECORDER_BLOCK* p = static_cast<VOICE_RECORDER_BLOCK*>(pBlock);
    if (p->Command != 2 || p->Recorder != m_ulIndex)
        return STATUS_NOT_IMPLEMENTED;
    // Holding the mutex keeps Close from deleting the file object during the query.
    KeWaitForSingleObject(&m_ControlMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS ntStatus = STATUS_NOT_IMPLEMENTED;
    if (m_pFile)
    {
        BOOLEAN bError = FALSE;
        ULONG ulMilliseconds = 0;
        ntStatus = m_pFile->GetDurationMs(&bError, &ulMilliseconds);
        if (NT_SUCCESS(ntStatus))
        {
            // Durations under 400 ms are reported as 0: 399 gives 0, 400 gives 400. The value
            // 0xFFFFFFFF is reserved for a file in error.
            const ULONG ulAnswer = bError ? 0xFFFFFFFF : (ulMilliseconds < 400 ? 0 : ulMilliseconds);
            // The answer replaces the first four bytes of the path in the caller's block.
            RtlCopyMemory(p->Path, &ulAnswer, sizeof(ulAnswer));
        }
    }
    KeReleaseMutex(&m_ControlMutex, FALSE);
    return ntStatus;
}

// Runs under the spin lock held by Process. With a block of 24, 10 bytes pending and 100 arriving,
// 14 complete the pending block, 72 of the other 86 are converted directly, and the last 14 wait
// for the next call.
NTSTATUS CVoiceRecorder::Record(PUCHAR pData, ULONG ulBytes)
{
    if (!m_pfnConvert)
        return m_pFile->WriteBuffered(pData, ulBytes);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // A block that the last call began is completed first.
    if (m_ulPending)
    {
        const ULONG ulNeed = m_ulBlockBytes - m_ulPending;
        if (ulBytes < ulNeed)
        {
            RtlCopyMemory(m_pPending + m_ulPending, pData, ulBytes);
            m_ulPending += ulBytes;
            return STATUS_SUCCESS;
        }
        RtlCopyMemory(m_pPending + m_ulPending, pData, ulNeed);
        pData += ulNeed;
        ulBytes -= ulNeed;
        ULONG ulSource = m_ulBlockBytes, ulOut = m_ulPendingSize;
        // Source and destination are the same buffer, so a recording converter must cope with
        // working in place.
        ntStatus = m_pfnConvert(m_pPending, &ulSource, m_pPending, &ulOut, m_apfHistory, &m_ulHistoryIndex);
        m_ulPending = 0;
        if (NT_SUCCESS(ntStatus) && ulOut)
            ntStatus = m_pFile->WriteBuffered(m_pPending, ulOut);
    }
    // The caller's audio is converted into the recorder's own buffer, in whole blocks; the rest waits.
    const ULONG ulChunk = kConvertBufferBytes - kConvertBufferBytes % m_ulBlockBytes;
    while (ulBytes >= m_ulBlockBytes)
    {
        // Only whole blocks reach the converter. For a block of 24 the largest step is 8184 bytes,
        // since 8192 leaves a remainder of 8.
        ULONG ulSource = ulBytes < ulChunk ? ulBytes - ulBytes % m_ulBlockBytes : ulChunk;
        ULONG ulOut = kConvertBufferBytes;
        ntStatus = m_pfnConvert(pData, &ulSource, m_pConvertBuffer, &ulOut, m_apfHistory, &m_ulHistoryIndex);
        // A converter that consumes nothing would keep this loop running forever with the spin
        // lock held, so that counts as failure.
        if (!NT_SUCCESS(ntStatus) || !ulSource)
            return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
        ntStatus = m_pFile->WriteBuffered(m_pConvertBuffer, ulOut);
        pData += ulSource;
        ulBytes -= ulSource;
    }
    if (ulBytes)
    {
        // Nothing is pending at this point, so the remainder, shorter than one block, goes to the
        // start of the buffer.
        RtlCopyMemory(m_pPending, pData, ulBytes);
        m_ulPending = ulBytes;
    }
    return ntStatus;
}

// Fills the whole request, converting as it goes. At 8000 Hz a request of 100 bytes gets 96
// directly, four output blocks of 24; for the last 4 a batch of up to 96 goes to the pending
// buffer, and what is left over serves the next call.
NTSTATUS CVoiceRecorder::Play(PUCHAR pData, ULONG ulBytes)
{
    if (!m_pfnConvert)
        return m_pFile->ReadBuffered(pData, ulBytes);
    // The stream bytes one converted file frame makes: whole ones are asked of the file.
    const ULONG ulOutBlock = m_pfnConvert == ConvertMonoToStereo ? 4 : 24;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    while (ulBytes)
    {
        // Converted bytes that the last call did not take come first.
        if (m_ulPending)
        {
            const ULONG n = ulBytes < m_ulPending ? ulBytes : m_ulPending;
            RtlCopyMemory(pData, m_pPending, n);
            pData += n;
            ulBytes -= n;
            m_ulPending -= n;
            if (m_ulPending)
            {
                // The regions may overlap, hence a move and not a copy. Bytes remain only when the
                // caller's request has been met, so returning here is right.
                RtlMoveMemory(m_pPending, m_pPending + n, m_ulPending);
                return ntStatus;
            }
            continue;
        }
        // Fewer bytes than a block: a whole pending buffer is made and delivered from. Else whole output
        // blocks straight into the caller's buffer, as many as the conversion buffer's file data makes.
        const BOOLEAN bSmall = ulBytes < m_ulBlockBytes;
        ULONG ulWant = bSmall ? m_ulPendingSize : ulBytes - ulBytes % ulOutBlock;
        ULONG ulSource = 0;
        // With null buffers this is a size query: it yields the number of file bytes needed for
        // ulWant. If the cap below reduces that, ulMade reports the smaller output and the loop
        // asks again.
        m_pfnConvert(nullptr, &ulSource, nullptr, &ulWant, nullptr, nullptr);
        if (ulSource > kConvertBufferBytes)
            ulSource = kConvertBufferBytes;
        ULONG ulMade = ulWant;
        ntStatus = m_pFile->ReadBuffered(m_pConvertBuffer, ulSource);
        if (NT_SUCCESS(ntStatus))
            ntStatus = m_pfnConvert(m_pConvertBuffer, &ulSource, bSmall ? m_pPending : pData, &ulMade,
                                    m_apfHistory, &m_ulHistoryIndex);
        if (!NT_SUCCESS(ntStatus) || !ulMade)
        {
            // Only the part not yet filled is silenced; audio already delivered by this call
            // stays.
            RtlZeroMemory(pData, ulBytes);
            return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
        }
        if (bSmall)
        {
            // The caller's pointers do not move here; the next pass delivers from the pending
            // buffer.
            m_ulPending = ulMade;
        }
        else
        {
            pData += ulMade;
            ulBytes -= ulMade;
        }
    }
    return ntStatus;
}

// The spin lock raises the processor to DISPATCH_LEVEL, so Record and Play may use only the file's
// buffered ring calls, never its direct Read and Write. On a closed recorder the buffer is left as
// it was.
NTSTATUS CVoiceRecorder::Process(PVOID pBuffer, ULONG ulBytes)
{
    if (!pBuffer || !ulBytes)
        return STATUS_UNSUCCESSFUL;
    KIRQL Irql;
    KeAcquireSpinLock(&m_ProcessLock, &Irql);
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (m_bOpen && m_pFile)
    {
        PUCHAR pData = static_cast<PUCHAR>(pBuffer);
        ntStatus = m_ulIndex == kRecorderPlayback ? Play(pData, ulBytes) : Record(pData, ulBytes);
    }
    KeReleaseSpinLock(&m_ProcessLock, Irql);
    return ntStatus;
}

NTSTATUS CreateVoiceRecorders(IProcessingNode* apRecorders[3], PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    const PCWSTR apNames[3] = {SETTING_VM_RECORD, SETTING_VM_PLAYBACK, SETTING_VM_MIXTURE};
    // This remains the result when no recorder is switched on.
    NTSTATUS ntStatus = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < 3; i++)
    {
        apRecorders[i] = nullptr;
        ULONG ulOn = 0;
        // Absent, the recorder stays off.
        AccessSetting(pDeviceObject, SETTING_READ, &ulOn, sizeof(ulOn), apNames[i]);
        if (!ulOn)
            continue;
        CVoiceRecorder* pRecorder =
            new (NonPagedPool, VOICE_RECORDER_POOL_TAG) CVoiceRecorder(pOuter, pDeviceObject, i);
        ntStatus = pRecorder ? pRecorder->NonDelegatingQueryInterface(
                                   IID_IProcessingNode, reinterpret_cast<PVOID*>(&apRecorders[i]))
                             : STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(ntStatus))
        {
            // The failed query handed out no reference, so the object is deleted directly;
            // deleting null after a failed allocation does nothing.
            delete pRecorder;
            for (ULONG j = 0; j < 3; j++)
            {
                if (apRecorders[j])
                    apRecorders[j]->Release();
                apRecorders[j] = nullptr;
            }
            return ntStatus;
        }
    }
    return ntStatus;
}
