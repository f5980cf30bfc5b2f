/*
 * Finds the supported USB audio devices by asking the hub drivers directly. Refresh empties the
 * list and starts the walk: each host controller names its root hub, each hub is opened by name
 * and its ports are queried, and a port that holds another hub leads back into EnumerateHub one
 * level deeper. For a connected device the configuration descriptor is fetched and classified, and
 * listed kinds are appended to a linked list behind a dummy head. System access for the walk goes
 * through the m_io table, so another set of calls can be put in its place. IsDevicePresent builds
 * such a list and searches it.
 */
#include "UsbDeviceList.h"

#include "OsVersion.h"
#include "SetupProgressDlg.h"
#include "UsbIoctl.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Replies are outside input: a name longer than this is not a name any hub gives.
constexpr DWORD kMaxNameReply = 64 * 1024;

// Configuration-descriptor total lengths of the supported audio functions.
constexpr USHORT kListedLengths[] = {110, 113, 135, 138, 193, 199, 200, 206, 215, 218,
                                     221, 222, 224, 225, 228, 231, 240, 246, 247, 253};
// Members of the chip family that this package does not install.
constexpr USHORT kRecognisedLengths[] = {144, 340};

// Descriptor type and class codes from the USB specification.
constexpr UCHAR kConfigurationDescriptor = 2;
constexpr UCHAR kInterfaceDescriptor = 4;
constexpr UCHAR kAudioClass = 1;

CString DevicePath(const CString& name)
{
    // The drivers return bare names; the "\\.\" prefix puts them in the Win32 device namespace so
    // that they can be opened.
    return CString("\\\\.\\") + name;
}

// The ANSI name in a UTF-16 reply: nameOffset is where the name starts, returned what the request gave
// and actualLength what the reply says it needs; the name ends at the first NUL or at whichever ends first.
CString NameFromReply(const std::vector<BYTE>& reply, DWORD nameOffset, DWORD returned, DWORD actualLength)
{
    // Bounding by all three lengths keeps the copy below inside the buffer even when the reply
    // claims more than it delivered.
    DWORD end = std::min<DWORD>(std::min<DWORD>(returned, actualLength), DWORD(reply.size()));
    if (end <= nameOffset)
    {
        return CString();
    }
    // An odd trailing byte is dropped by the division: offset 4 and end 25 give 21 / 2 = 10
    // characters.
    const int chars = int((end - nameOffset) / sizeof(WCHAR));
    std::vector<WCHAR> wide(size_t(chars) + 1, 0);
    memcpy(wide.data(), reply.data() + nameOffset, size_t(chars) * sizeof(WCHAR));
    LPSTR ansi = AllocAnsiFromWide(wide.data(), chars);
    if (!ansi)
    {
        return CString();
    }
    CString name(ansi);
    GlobalFree(ansi);
    return name;
}
} // namespace

LPSTR AllocAnsiFromWide(const WCHAR* pszWide, int nChars)
{
    if (!pszWide || nChars <= 0)
    {
        return nullptr;
    }
    int length = 0;
    while (length < nChars && pszWide[length] != 0)
    {
        ++length;
    }
    if (length == 0)
    {
        return nullptr;
    }
    // The first pass only measures. The size is in bytes and can exceed the character count in a
    // multi-byte code page. As the length passed in leaves out the NUL, so does the size; the
    // extra zeroed byte allocated below ends the string.
    const int size = WideCharToMultiByte(CP_ACP, 0, pszWide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
    {
        return nullptr;
    }
    LPSTR ansi = static_cast<LPSTR>(GlobalAlloc(GPTR, SIZE_T(size) + 1));
    if (!ansi)
    {
        return nullptr;
    }
    if (WideCharToMultiByte(CP_ACP, 0, pszWide, length, ansi, size, nullptr, nullptr) != size)
    {
        GlobalFree(ansi);
        return nullptr;
    }
    return ansi;
}

// The table is held by reference, not copied, so one passed in must outlive the list.
CUsbDeviceList::CUsbDeviceList(const USB_IO_CALLS* pIo) : m_io(pIo ? *pIo : GetUsbIoCalls()) {}

CUsbDeviceList::~CUsbDeviceList()
{
    // Entries added outside a Refresh are freed as well: nothing of the list outlives it.
    FreeEntries();
    delete m_pHead;
}

// Frees the entries but keeps the head, so Refresh can fill the same list again. Names come from
// new[] and entries from new in AddEntry, and are released to match.
void CUsbDeviceList::FreeEntries()
{
    if (!m_pHead)
    {
        return;
    }
    UsbDeviceEntry* entry = m_pHead->pNext;
    while (entry)
    {
        // Read the link first; the entry is gone after the delete.
        UsbDeviceEntry* next = entry->pNext;
        delete[] entry->pszName;
        delete entry;
        entry = next;
    }
    m_pHead->pNext = nullptr;
}

int CUsbDeviceList::Refresh()
{
    if (!m_pHead)
    {
        // The head is a dummy without a device. GetFirst skips it, and AddEntry can append to an
        // empty list without a special case.
        m_pHead = new UsbDeviceEntry{nullptr, 0, 0, 0, nullptr};
    }
    else
    {
        FreeEntries();
    }
    EnumerateHostControllers();
    m_bFilled = TRUE;
    return 0;
}

// Returns 1 as soon as one root hub could be walked, which says nothing about whether a device was
// found.
int CUsbDeviceList::EnumerateHostControllers()
{
    // A controller, hub or port that cannot be read is skipped: the walk goes on with the others, so one
    // failing branch cannot hide a handset attached elsewhere.
    int result = 0;
    for (int n = 0; n < 10; ++n)
    {
        CString path;
        path.Format("\\\\.\\HCD%d", n);
        HANDLE h = m_io.Open(m_io.pContext, path);
        if (h == INVALID_HANDLE_VALUE)
        {
            continue;
        }
        if (EnumerateRootHub(h))
        {
            result = 1;
        }
        m_io.Close(m_io.pContext, h);
    }

    // Windows 9x and NT 4 have only the HCDn names. Later systems also have the device interfaces, which
    // are walked whatever the HCDn walk found (a controller reached both ways is listed twice: harmless).
    if (m_io.GetOsVersionCode(m_io.pContext) <= OS_CODE_NT4)
    {
        return result;
    }
    std::vector<CString> paths;
    m_io.ListHostControllerInterfaces(m_io.pContext, &paths);
    for (const CString& path : paths)
    {
        HANDLE h = m_io.Open(m_io.pContext, path);
        if (h == INVALID_HANDLE_VALUE)
        {
            continue;
        }
        if (EnumerateRootHub(h))
        {
            result = 1;
        }
        m_io.Close(m_io.pContext, h);
    }
    return result;
}

// Asks twice: a fixed-size probe learns how long the name is, then a buffer of that length
// receives it.
int CUsbDeviceList::EnumerateRootHub(HANDLE hController)
{
    HV_USB_ROOT_HUB_NAME probe;
    ZeroMemory(&probe, sizeof probe);
    DWORD returned = 0;
    if (!m_io.Ioctl(m_io.pContext, hController, HV_IOCTL_USB_GET_ROOT_HUB_NAME, &probe, sizeof probe,
                    sizeof probe, &returned) ||
        returned < sizeof(ULONG))
    {
        return 0;
    }
    const DWORD needed = probe.ActualLength;
    // The length comes from the reply, so it is checked before it sizes an allocation: it must
    // reach past the header and stay within 64 KB.
    if (needed <= offsetof(HV_USB_ROOT_HUB_NAME, RootHubName) || needed > kMaxNameReply)
    {
        return 0;
    }
    std::vector<BYTE> reply(needed, 0);
    returned = 0;
    if (!m_io.Ioctl(m_io.pContext, hController, HV_IOCTL_USB_GET_ROOT_HUB_NAME, reply.data(), needed, needed,
                    &returned))
    {
        return 0;
    }
    // The second reply's own length is used, since it need not equal the probe's. Copying it out
    // avoids reading a ULONG through a byte buffer.
    ULONG actual = 0;
    memcpy(&actual, reply.data(), sizeof actual);
    const CString name = NameFromReply(reply, offsetof(HV_USB_ROOT_HUB_NAME, RootHubName), returned, actual);
    if (name.IsEmpty())
    {
        return 0;
    }
    return EnumerateHub(name, 0);
}

int CUsbDeviceList::EnumerateHub(const CString& strHubName, int nDepth)
{
    // Root hubs start at depth 0, so levels 0 to 7 are opened. The limit also ends the mutual
    // recursion with EnumeratePorts if hub names lead back to each other.
    if (nDepth > kMaxHubDepth)
    {
        return 0;
    }
    HANDLE h = m_io.Open(m_io.pContext, DevicePath(strHubName));
    if (h == INVALID_HANDLE_VALUE)
    {
        return 0;
    }
    HV_USB_NODE_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    DWORD returned = 0;
    int result = 0;
    if (m_io.Ioctl(m_io.pContext, h, HV_IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, sizeof info,
                   &returned) &&
        returned > offsetof(HV_USB_NODE_INFORMATION, HubDescriptor.bNumberOfPorts))
    {
        // Reached only when the reply extends past the offset of the port count; a shorter one
        // would leave the zero from ZeroMemory. The hub handle stays open during the whole walk
        // below it.
        result = EnumeratePorts(h, info.HubDescriptor.bNumberOfPorts, nDepth);
    }
    m_io.Close(m_io.pContext, h);
    return result;
}

int CUsbDeviceList::EnumeratePorts(HANDLE hHub, ULONG nPorts, int nDepth)
{
    // USB numbers hub ports from 1, so the count itself is a valid port.
    for (ULONG port = 1; port <= nPorts; ++port)
    {
        // A fresh, full-size request for every port: a short or failed reply on one port must not shrink
        // the requests for the ports after it.
        HV_USB_NODE_CONNECTION_INFORMATION conn;
        ZeroMemory(&conn, sizeof conn);
        conn.ConnectionIndex = port;
        DWORD returned = 0;
        if (!m_io.Ioctl(m_io.pContext, hHub, HV_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, &conn, sizeof conn,
                        sizeof conn, &returned) ||
            returned < sizeof conn)
        {
            continue;
        }
        if (conn.DeviceIsHub)
        {
            const CString name = GetNodeConnectionName(hHub, port);
            if (!name.IsEmpty())
            {
                // A lower hub that cannot be read ends only its own branch.
                EnumerateHub(name, nDepth + 1);
            }
        }
        else if (conn.ConnectionStatus == HV_USB_DEVICE_CONNECTED)
        {
            // A recognised device is dropped here just like a rejected one; only the listed kind
            // enters the list.
            if (GetDeviceKind(hHub, port) == USB_KIND_LISTED)
            {
                AddEntry(conn.DeviceDescriptor.idVendor, conn.DeviceDescriptor.idProduct, USB_KIND_LISTED);
            }
        }
    }
    // Reports that the ports were gone through, even if none of them answered.
    return 1;
}

CString CUsbDeviceList::GetNodeConnectionName(HANDLE hHub, ULONG nPort)
{
    HV_USB_NODE_CONNECTION_NAME probe;
    ZeroMemory(&probe, sizeof probe);
    probe.ConnectionIndex = nPort;
    DWORD returned = 0;
    if (!m_io.Ioctl(m_io.pContext, hHub, HV_IOCTL_USB_GET_NODE_CONNECTION_NAME, &probe, sizeof probe,
                    sizeof probe, &returned) ||
        returned < offsetof(HV_USB_NODE_CONNECTION_NAME, NodeName))
    {
        return CString();
    }
    const DWORD needed = probe.ActualLength;
    // A length that fits in the probe structure is treated as no name.
    if (needed <= sizeof probe || needed > kMaxNameReply)
    {
        return CString();
    }
    std::vector<BYTE> reply(needed, 0);
    // The request is also the input: its first field tells the hub which port is meant, and the
    // new buffer starts out zeroed.
    memcpy(reply.data(), &nPort, sizeof nPort);
    returned = 0;
    if (!m_io.Ioctl(m_io.pContext, hHub, HV_IOCTL_USB_GET_NODE_CONNECTION_NAME, reply.data(), needed, needed,
                    &returned))
    {
        return CString();
    }
    ULONG actual = 0;
    memcpy(&actual, reply.data() + offsetof(HV_USB_NODE_CONNECTION_NAME, ActualLength), sizeof actual);
    return NameFromReply(reply, offsetof(HV_USB_NODE_CONNECTION_NAME, NodeName), returned, actual);
}

// Fetches the configuration descriptor through the parent hub, without opening the device itself.
// A failed request or a reply without data counts as rejected.
int CUsbDeviceList::GetDeviceKind(HANDLE hHub, ULONG nPort)
{
    auto request = std::make_unique<HV_USB_DESCRIPTOR_REQUEST>();
    ZeroMemory(request.get(), sizeof *request);
    request->ConnectionIndex = nPort;
    // Standard request, device to host, addressed to the device.
    request->SetupPacket.bmRequest = 0x80;
    request->SetupPacket.bRequest = 6; // GET_DESCRIPTOR
    // The high byte is the descriptor type and the low byte the index: 2 << 8 = 0x0200 asks for
    // the first configuration.
    request->SetupPacket.wValue = USHORT(kConfigurationDescriptor << 8);
    request->SetupPacket.wIndex = 0;
    request->SetupPacket.wLength = HV_USB_CONFIG_REQUEST_BYTES;
    DWORD returned = 0;
    if (!m_io.Ioctl(m_io.pContext, hHub, HV_IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request.get(),
                    sizeof *request, sizeof *request, &returned))
    {
        return USB_KIND_REJECTED;
    }
    const DWORD header = offsetof(HV_USB_DESCRIPTOR_REQUEST, Data);
    if (returned <= header)
    {
        return USB_KIND_REJECTED;
    }
    // The returned count includes the request header, so only the rest is descriptor data; it is
    // capped at the structure that was allocated.
    const DWORD data = std::min<DWORD>(returned, sizeof *request) - header;
    return ClassifyConfiguration(request->Data, data);
}

int CUsbDeviceList::ClassifyConfiguration(const BYTE* pData, DWORD cbData)
{
    // Walk the descriptors the device returned, each bLength long; read only fields that lie inside both
    // the descriptor and the reply.
    int totalLength = -1;
    // With -1 in both values, a reply without a readable configuration descriptor fails the tests
    // below.
    int numInterfaces = -1;
    bool audio = false;
    DWORD offset = 0;
    while (pData && offset + 1 < cbData)
    {
        const DWORD length = pData[offset];
        // Two bytes are the least a descriptor can have. A length of 0 would also never advance
        // the offset and loop forever.
        if (length < 2)
        {
            break;
        }
        const DWORD end = std::min(offset + length, cbData);
        const UCHAR type = pData[offset + 1];
        if (type == kConfigurationDescriptor && offset + 4 < end)
        {
            // The total length is little-endian: the bytes 09 02 C7 00 03 give 199 and 3
            // interfaces. With an audio interface further on, that is a listed device. It is the
            // length the device declares, not the number of bytes received.
            totalLength = pData[offset + 2] | (pData[offset + 3] << 8);
            numInterfaces = pData[offset + 4];
        }
        else if (type == kInterfaceDescriptor && offset + 5 < end && pData[offset + 5] == kAudioClass)
        {
            audio = true;
        }
        offset += length;
    }
    // Both conditions come before the length tables, so a matching length alone never qualifies a
    // device.
    if (!audio || (numInterfaces != 3 && numInterfaces != 4))
    {
        return USB_KIND_REJECTED;
    }
    for (USHORT listed : kListedLengths)
    {
        if (totalLength == listed)
        {
            return USB_KIND_LISTED;
        }
    }
    for (USHORT recognised : kRecognisedLengths)
    {
        if (totalLength == recognised)
        {
            return USB_KIND_RECOGNISED;
        }
    }
    return USB_KIND_REJECTED;
}

int CUsbDeviceList::AddEntry(ULONG nVid, ULONG nPid, ULONG nKind)
{
    if (!m_pHead)
    {
        m_pHead = new UsbDeviceEntry{nullptr, 0, 0, 0, nullptr};
    }
    CString name;
    // Padded to four digits: vendor 0x12ab and product 0x34 become "VID_12AB&PID_0034" after
    // MakeUpper.
    name.Format("VID_%04lx&PID_%04lx", nVid, nPid);
    name.MakeUpper();
    auto* entry = new UsbDeviceEntry{nullptr, nVid, nPid, nKind, nullptr};
    // The trailing parentheses zero the array, so the memcpy without a NUL still leaves a
    // terminated string.
    entry->pszName = new char[size_t(name.GetLength()) + 2]();
    memcpy(entry->pszName, name.GetString(), size_t(name.GetLength()));
    UsbDeviceEntry* last = m_pHead;
    // Appending at the tail keeps the entries in the order the walk found them.
    while (last->pNext)
    {
        last = last->pNext;
    }
    last->pNext = entry;
    return 1;
}

// The product id comes first here, while AddEntry takes the vendor first. Each call walks the bus
// anew, and the list frees its entries on return.
BOOL CSetupProgressDlg::IsDevicePresent(ULONG nPid, ULONG nVid)
{
    CUsbDeviceList list;
    list.Refresh();
    for (const UsbDeviceEntry* entry = list.GetFirst(); entry; entry = entry->pNext)
    {
        // Only two zeros together mean any device; a single zero is compared like any other id.
        if ((nVid == 0 && nPid == 0) || (entry->nVid == nVid && entry->nPid == nPid))
        {
            return TRUE;
        }
    }
    return FALSE;
}
