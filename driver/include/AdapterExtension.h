// The driver's words of the adapter's device extension, after the part that the port class keeps.
#pragma once

#include <portcls.h>

struct IAdapterCommon;
struct IMiniportPrivate;
class CUserEvent;
class CPeriodicTimer;

// A device-control hook: the system buffer holds the input; it is BufferLength bytes long (the larger of the
// input and output lengths), zero beyond the input. FileObject is the handle the request came through (or
// null); the hook runs in the requesting process.
typedef NTSTATUS (*PFN_DEVICE_COMMAND)(PVOID Context, PFILE_OBJECT FileObject, PVOID SystemBuffer,
                                       ULONG InputLength, ULONG BufferLength);
// The last handle of a file object goes (IRP_MJ_CLEANUP, in the closing process).
typedef VOID (*PFN_DEVICE_CLEANUP)(PVOID Context, PFILE_OBJECT FileObject);

#define MAX_AUDIO_FUNCTIONS 5
#define MAX_ADAPTER_SUBDEVICES 5

struct ADAPTER_EXTENSION
{
    IAdapterCommon* m_pAdapterCommon; // one reference, set when the start succeeds
    PDEVICE_OBJECT m_pLowerDevice;    // referenced; the target of every URB
    PDEVICE_OBJECT m_pPhysicalDevice;
    IPortWaveCyclic* m_apWavePorts[MAX_AUDIO_FUNCTIONS];        // one reference each; only index 0 is filled
    IMiniportPrivate* m_apMiniportPrivate[MAX_AUDIO_FUNCTIONS]; // one reference each; only index 0 is filled
    CUserEvent* m_pUserEvent;
    CPeriodicTimer* m_pTimer;
    PVOID m_pSharedBufferContext; // the shared capture buffer
    PFN_DEVICE_COMMAND m_pfnSharedBufferCommand;
    PVOID m_pUserCommandContext; // no component sets the user-command hook
    PFN_DEVICE_COMMAND m_pfnUserCommand;
    ULONG_PTR m_aulReserved[2];
    PFN_DEVICE_CLEANUP m_pfnSharedBufferCleanup; // with m_pSharedBufferContext
};

#define ADAPTER_DEVICE_EXTENSION_SIZE (PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ADAPTER_EXTENSION))

inline ADAPTER_EXTENSION* GetAdapterExtension(PDEVICE_OBJECT DeviceObject)
{
    return reinterpret_cast<ADAPTER_EXTENSION*>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                                PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
