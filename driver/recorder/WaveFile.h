// The voice recorders' files: CKernelFile does synchronous file I/O under a mutex at PASSIVE_LEVEL and lets
// DISPATCH_LEVEL code stream through a ring of eight buffers that work items write out or refill; CWaveFile
// writes and parses the RIFF WAVE layout on top of it.
#pragma once

#include <ntddk.h>

#include <ksmedia.h>

#include "PoolTag.h"

#define KERNEL_FILE_BUFFERS 8
#define KERNEL_FILE_BUFFER_POOL_TAG PoolTag("FBAS")
#define KERNEL_FILE_ITEM_POOL_TAG PoolTag("Wdm ")
#define WAVE_FILE_CHUNK_POOL_TAG PoolTag("FWAV")

// The 40-byte format of a recorder's file: a WAVEFORMATEX with its 22 extension bytes.
#pragma pack(push, 1)
struct WAVE_FILE_FORMAT
{
    WAVEFORMATEX Format;
    USHORT ValidBitsPerSample;
    ULONG ChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVE_FILE_FORMAT) == 40, "the file format is 40 bytes");

class CKernelFile;

// One buffer's queued transfer: each buffer has its own work item, and a buffer is busy from its queuing to
// the end of its transfer.
struct KERNEL_FILE_ITEM
{
    PIO_WORKITEM pWorkItem;
    CKernelFile* pFile;
    ULONG ulIndex;
    ULONG ulLength;
    ULONGLONG ullOffset; // where in the file: every transfer has its own, so workers may run in any order
    BOOLEAN bWrite;
};

class CKernelFile
{
  public:
    explicit CKernelFile(PDEVICE_OBJECT pDeviceObject);
    virtual ~CKernelFile();

    static void* operator new(size_t cb, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void operator delete(void* p) noexcept;

    // The path is the caller's: it opens with the requestor's access checked.
    virtual NTSTATUS Open(PCWSTR pwszPath, BOOLEAN bWrite);
    virtual void Close();
    virtual NTSTATUS AllocateBuffers(ULONG ulSize);
    virtual NTSTATUS PrimeRead();
    virtual NTSTATUS ResetPosition();
    virtual NTSTATUS Read(PVOID pBuffer, ULONG ulLength, PULONG pulRead, PLARGE_INTEGER pOffset);
    virtual NTSTATUS Write(const VOID* pBuffer, ULONG ulLength, PULONG pulWritten, PLARGE_INTEGER pOffset);
    virtual NTSTATUS WaitIdle();
    virtual NTSTATUS GetPosition(PULONGLONG pullPosition);
    // DISPATCH_LEVEL: copy out of and into the buffer ring.
    virtual NTSTATUS ReadBuffered(PVOID pDestination, ULONG ulLength);
    virtual NTSTATUS WriteBuffered(const VOID* pData, ULONG ulLength);

    // Where buffered reading starts and where it stops (reads never pass ullEnd).
    void SetReadRange(ULONGLONG ullStart, ULONGLONG ullEnd);
    // PASSIVE_LEVEL, once the work items are done: writes the part of a buffer that recording filled so far.
    NTSTATUS FlushBuffered();
    ULONG BufferSize() const { return m_ulBufferSize; }
    ULONG DroppedBytes() const { return m_ulDropped; }
    // Bytes WriteBuffered took since Open or ResetPosition, queued to the file or waiting in its buffer.
    ULONGLONG AcceptedBytes();
    BOOLEAN IsOpen() const { return m_bOpen != 0; }
    // The open file's size; 0 when closed.
    ULONGLONG FileSize();

  protected:
    static VOID NTAPI WorkRoutine(PDEVICE_OBJECT pDeviceObject, PVOID pContext);
    void FreeBuffers();
    void QueueBuffer(ULONG ulIndex, ULONG ulLength, BOOLEAN bWrite);
    void Lock();
    void Unlock();

    PDEVICE_OBJECT m_pDeviceObject;
    HANDLE m_hFile;
    IO_STATUS_BLOCK m_IoStatus;
    PUCHAR m_apBuffer[KERNEL_FILE_BUFFERS];
    ULONG m_ulBufferIndex;
    ULONG m_ulBufferOffset;
    ULONG m_ulBufferSize;
    ULONGLONG m_ullPosition;
    ULONG m_bOpen;
    KMUTEX m_Mutex;
    ULONG m_bWrite;
    ULONG m_bError;
    volatile LONG m_lPending;
    // Beside those: the per-buffer items and busy marks, the file position of null-offset calls, the file
    // offset of the next buffered transfer, the end of buffered reading, the idle event, dropped bytes.
    KERNEL_FILE_ITEM m_aItem[KERNEL_FILE_BUFFERS];
    volatile LONG m_alBusy[KERNEL_FILE_BUFFERS];
    ULONGLONG m_ullFileOffset;
    ULONGLONG m_ullStreamOffset;
    ULONGLONG m_ullReadEnd;
    KEVENT m_IdleEvent;
    ULONG m_ulDropped;
    volatile LONG64 m_llAccepted;
};

#pragma pack(push, 1)
// The words of the header and the trailing LIST chunk, in file order.
struct WAVE_FILE_HEADER
{
    ULONG Riff;
    ULONG RiffSize;
    ULONG Wave;
    ULONG Fmt;
    ULONG FmtSize;
    ULONG Data;
    ULONG DataSize;
    ULONG List;
    ULONG ListSize;
    ULONG Info;
    ULONG Icop;
    ULONG IcopSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVE_FILE_HEADER) == 48, "the header template is 12 words");

#define WAVE_FILE_ICOP_CHARS 24
#define WAVE_FILE_HEADER_BYTES 68 // RIFF, fmt with its 40 bytes, and the data chunk's header
#define WAVE_FILE_TRAILER_BYTES (20 + WAVE_FILE_ICOP_CHARS)
// The largest buffer a playback takes: a quarter second of 48000 Hz 16-bit stereo.
#define WAVE_FILE_MAX_BUFFER 48000

class CWaveFile : public CKernelFile
{
  public:
    explicit CWaveFile(PDEVICE_OBJECT pDeviceObject);

    // Finish: waits for the queued transfers; a recording gets its last bytes, LIST chunk and final header.
    NTSTATUS WaitIdle() override;
    // Writing: the header from *pFormat; reading: *pFormat from the file, positioned at its audio.
    virtual NTSTATUS OpenWave(PCWSTR pwszPath, BOOLEAN bWrite, WAVE_FILE_FORMAT* pFormat);

    NTSTATUS Finish() { return WaitIdle(); }
    NTSTATUS RewriteHeader(ULONG ulDataBytes, BOOLEAN bFinal = TRUE);
    NTSTATUS GetDurationMs(PBOOLEAN pbError, PULONG pulMilliseconds);
    // Reading: the file offsets of the audio.
    ULONGLONG DataStart() const { return m_ullDataStart; }
    ULONGLONG DataEnd() const { return m_ullDataEnd; }

  private:
    NTSTATUS ParseHeader();
    NTSTATUS FindChunk(ULONG ulId, PULONGLONG pullBody, PULONG pulSize);

    WAVE_FILE_HEADER m_Header;
    WAVE_FILE_FORMAT m_Format;
    ULONGLONG m_ullDataStart;
    ULONGLONG m_ullDataEnd;
};

// The ICOP text of every recording (24 characters, no terminator in the file).
extern const char g_szWaveFileCopyright[WAVE_FILE_ICOP_CHARS + 1];
