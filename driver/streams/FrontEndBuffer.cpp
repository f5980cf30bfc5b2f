// OpenFrontEndBuffer: the buffer and format of a stream front end, shared by the capture processor and the
// engine's output stream.
#include "UsbAudioStream.h"

// On success the caller owns the reference stored in *ppDma. On failure *ppDma stays null, and the
// reference obtained from QueryInterface is dropped here, so the caller has nothing to release.
NTSTATUS OpenFrontEndBuffer(IUsbAudioStream* pFrontEnd, ULONG ulBytes, const WAVEFORMATEX* pFormat,
                            IDmaChannel** ppDma)
{
    *ppDma = nullptr;
    IDmaChannel* pDma = nullptr;
    NTSTATUS ntStatus = pFrontEnd->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&pDma));
    if (NT_SUCCESS(ntStatus) && !pDma)
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus) && ulBytes == 0)
    {
        ntStatus = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = pDma->AllocateBuffer(ulBytes, nullptr);
    }
    // A successful return from AllocateBuffer is not enough: a channel that then reports fewer
    // than ulBytes fails the call, and the format is never set.
    if (NT_SUCCESS(ntStatus) && pDma->BufferSize() < ulBytes)
    {
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = pFrontEnd->SetFormat(pFormat);
    }
    if (!NT_SUCCESS(ntStatus))
    {
        if (pDma)
        {
            pDma->Release();
        }
        return ntStatus;
    }
    *ppDma = pDma;
    return STATUS_SUCCESS;
}
