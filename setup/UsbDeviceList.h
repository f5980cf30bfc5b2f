// The list of supported USB audio devices attached to this machine: a walk of every host controller, its
// root hub and the hubs below it, classifying each connected device by its configuration descriptor.
#pragma once

#include "UsbIo.h"

// One listed device.
struct UsbDeviceEntry
{
    char* pszName; // "VID_XXXX&PID_XXXX"
    ULONG nVid;
    ULONG nPid;
    ULONG nKind; // 1 for a listed device
    UsbDeviceEntry* pNext;
};

// Device kinds of the configuration-descriptor classifier.
enum USB_DEVICE_KIND
{
    USB_KIND_REJECTED = 0,
    USB_KIND_LISTED = 1,
    USB_KIND_RECOGNISED = 2, // one of the family, but not one this package installs
};

class CUsbDeviceList
{
  public:
    // pIo null: the installed calls (GetUsbIoCalls).
    explicit CUsbDeviceList(const USB_IO_CALLS* pIo = nullptr);
    virtual ~CUsbDeviceList();
    CUsbDeviceList(const CUsbDeviceList&) = delete;
    CUsbDeviceList& operator=(const CUsbDeviceList&) = delete;

    // Walks every controller and fills the list; returns 0.
    int Refresh();
    // The first entry behind the head, in the order found; null when none.
    const UsbDeviceEntry* GetFirst() const { return m_pHead ? m_pHead->pNext : nullptr; }

    // The configuration-descriptor classifier over the bytes a device returned.
    static int ClassifyConfiguration(const BYTE* pData, DWORD cbData);

    // The walk; each returns 1 when its branch was read, 0 when it could not be.
    int EnumerateHostControllers();
    int EnumerateRootHub(HANDLE hController);
    int EnumerateHub(const CString& strHubName, int nDepth);
    int EnumeratePorts(HANDLE hHub, ULONG nPorts, int nDepth);
    // The name of the hub on a port; empty when there is none or it cannot be read.
    CString GetNodeConnectionName(HANDLE hHub, ULONG nPort);
    int GetDeviceKind(HANDLE hHub, ULONG nPort);
    int AddEntry(ULONG nVid, ULONG nPid, ULONG nKind);

    // Hubs chain at most five deep below the root hub; a deeper chain is a reply that loops.
    static constexpr int kMaxHubDepth = 7;

  private:
    void FreeEntries();

    const USB_IO_CALLS& m_io;
    UsbDeviceEntry* m_pHead = nullptr;
    BOOL m_bFilled = FALSE;
};

// UTF-16 text of at most nChars characters (it may end earlier at a NUL) as a zero-filled global-heap ANSI
// buffer; null when the conversion or the allocation fails. Free it with GlobalFree.
LPSTR AllocAnsiFromWide(const WCHAR* pszWide, int nChars);
