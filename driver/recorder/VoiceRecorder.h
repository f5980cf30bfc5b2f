// The voice recorders: 0 records what is played, 1 plays a file into the capture, 2 records the mixture.
#pragma once

#include <ntddk.h>

#include "PoolTag.h"
#include "ProcessingNodeBase.h"
#include "VoiceRecorderConvert.h"
#include "WaveFile.h"

#define VOICE_RECORDER_POOL_TAG PoolTag("VCMG")
#define VOICE_RECORDER_PATH_CHARS 256

#pragma pack(push, 1)
struct VOICE_RECORDER_BLOCK
{
    ULONG Command; // 0 close, 1 open, 2 query
    ULONG Recorder;
    WCHAR Path[VOICE_RECORDER_PATH_CHARS]; // the query answer overwrites the first word
    ULONG SampleRate;
    ULONG Channels;
};
#pragma pack(pop)
static_assert(sizeof(VOICE_RECORDER_BLOCK) == 528, "the voice-recorder block is 528 bytes");

// The recorders' 40-byte formats (the file's and the stream's).
typedef WAVE_FILE_FORMAT VOICE_RECORDER_FORMAT;

// The file format of a recording of that rate and channel count (16 bits) and the stream bytes per
// conversion block (0: the stream's own format); FALSE when the recorders have no converter for it.
BOOLEAN ChooseRecordingFormat(ULONG ulRate, ULONG ulChannels, VOICE_RECORDER_FORMAT* pFormat,
                              PULONG pulBlockBytes, PFN_RECORDER_CONVERT* ppfnConvert = nullptr);
// The conversion block and converter for playing a file of that format; FALSE when there is none.
BOOLEAN ChoosePlaybackConversion(const VOICE_RECORDER_FORMAT& Format, PULONG pulBlockBytes,
                                 PFN_RECORDER_CONVERT* ppfnConvert = nullptr);

class CVoiceRecorder : public CProcessingNode
{
  public:
    CVoiceRecorder(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, ULONG ulIndex);
    ~CVoiceRecorder() override;

    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    // DISPATCH_LEVEL: bytes of the 48000 Hz 16-bit stereo stream to the file (recorders 0 and 2), or from
    // the file into the buffer (recorder 1).
    NTSTATUS Process(PVOID pBuffer, ULONG ulBytes) override;

    // PASSIVE_LEVEL, in the requestor's context (the path is opened with its access checked).
    NTSTATUS Open(PCWSTR pwszPath, ULONG ulRate, ULONG ulChannels);
    // Detaches the file from Process, then finishes and closes it.
    void Close();
    BOOLEAN IsOpen() const { return m_bOpen != 0; }
    const VOICE_RECORDER_FORMAT& FileFormat() const { return m_FileFormat; }
    ULONG BlockBytes() const { return m_ulBlockBytes; }
    PFN_RECORDER_CONVERT Converter() const { return m_pfnConvert; }

  private:
    NTSTATUS Record(PUCHAR pData, ULONG ulBytes);
    NTSTATUS Play(PUCHAR pData, ULONG ulBytes);

    PDEVICE_OBJECT m_pDeviceObject;
    CWaveFile* m_pFile;
    ULONG m_ulIndex;
    VOICE_RECORDER_FORMAT m_StreamFormat;
    VOICE_RECORDER_FORMAT m_FileFormat;
    ULONG m_bOpen;
    PFN_RECORDER_CONVERT m_pfnConvert;
    ULONG m_ulBlockBytes;
    ULONG m_ulPendingSize;
    ULONG m_ulPending;
    PUCHAR m_pPending;
    ULONG m_ulHistoryIndex;
    float* m_apfHistory[2];
    PUCHAR m_pConvertBuffer;
    // Process runs under the spin lock; open, close and the query under the mutex.
    KSPIN_LOCK m_ProcessLock;
    KMUTEX m_ControlMutex;
};
