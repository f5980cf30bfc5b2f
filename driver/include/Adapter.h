// Driver entry, adapter start and removal, PnP and device-control dispatch.
#pragma once

#include <portcls.h>

#include "AdapterCommon.h"
#include "AdapterExtension.h"

// Private device-control codes: CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define IOCTL_DRIVER_SET_EVENT 0x222040     // function 0x810: reference a user event by handle
#define IOCTL_DRIVER_CLEAR_EVENT 0x222044   // function 0x811: release it
#define IOCTL_DRIVER_USER_COMMAND 0x222080  // function 0x820: user-command hook
#define IOCTL_DRIVER_SHARED_BUFFER 0x222084 // function 0x821: shared capture buffer commands

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);

typedef NTSTATUS (*PFN_CREATE_MINIPORT)(PUNKNOWN* ppUnknown, REFCLSID ClassId, PUNKNOWN pUnknownOuter,
                                        POOL_TYPE PoolType);

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PWSTR pwszName, REFGUID PortClassId,
                          PFN_CREATE_MINIPORT pfnCreateMiniport, PUNKNOWN pExistingMiniport,
                          PUNKNOWN pUnknownAdapter, PUNKNOWN* ppOutPort, PUNKNOWN* ppOutMiniport);
NTSTATUS InstallPrimaryFunction(PDEVICE_OBJECT DeviceObject, PIRP Irp, IAdapterCommon* pAdapterCommon);
