// CSharedBuffer: the shared capture buffer's object. Its hook serves the five commands of
// IOCTL_DRIVER_SHARED_BUFFER; as capture client slot 1 it writes every captured block into the ring.
#pragma once

#include "AdapterExtension.h"
#include "CaptureProcessor.h"
#include "SharedBuffer.h"

class CSharedBuffer : public ICaptureClient
{
  public:
    CSharedBuffer(ADAPTER_EXTENSION* pExtension, ICaptureProcessor* pCaptureProcessor);
    ~CSharedBuffer();
    NTSTATUS Init();

    // The device-control hook and the handle clean-up hook (PASSIVE_LEVEL, in the caller's process).
    static NTSTATUS Command(PVOID Context, PFILE_OBJECT FileObject, PVOID SystemBuffer, ULONG InputLength,
                            ULONG BufferLength);
    static VOID Cleanup(PVOID Context, PFILE_OBJECT FileObject);

    // ICaptureClient (DISPATCH_LEVEL, inside the capture processor's Service)
    NTSTATUS Write(PVOID pData, ULONG ulBytes) override;
    NTSTATUS FormatChanged(WAVEFORMATEX* pFormat) override;

    ULONG WriteIndex() const { return m_ulWriteIndex; }
    BOOLEAN IsOpened() const { return m_bOpened; }

  private:
    NTSTATUS Dispatch(PFILE_OBJECT FileObject, SHARED_BUFFER_REQUEST* pRequest, ULONG ulInput,
                      ULONG ulBuffer);
    NTSTATUS Open(PFILE_OBJECT FileObject, SHARED_BUFFER_REQUEST* pRequest, ULONG ulInput, ULONG ulBuffer);
    NTSTATUS SetRunState(ULONG ulState);
    // Stops and unregisters the session and takes the ring out of the owner's address space.
    void CloseSession();
    void PublishWriteIndex();

    ADAPTER_EXTENSION* m_pExtension;
    ICaptureProcessor* m_pCaptureProcessor; // referenced
    ICaptureTap* m_pTap;                    // referenced
    SHARED_RING* m_pRing;                   // whole pages of its own, zeroed
    ULONG m_ulRingSize;                     // 8200
    PVOID m_pUserAddress;                   // the ring in the owner's address space
    PUCHAR m_pData;                         // the ring's data area
    ULONG m_ulRunState;                     // 0 before any set, then 1 stopped or 2 running
    PMDL m_pMdl;
    BOOLEAN m_bOpened; // a client registration is held
    WAVEFORMATEX m_Format;
    // The driver's own write index: the ring's copy is only published, never read back.
    ULONG m_ulWriteIndex;
    PEPROCESS m_pOwnerProcess; // the process that opened the session, and its handle
    PFILE_OBJECT m_pOwnerFile;
    KMUTEX m_CommandLock; // commands and clean-up one at a time
};
