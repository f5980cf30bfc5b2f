/*
 * Answers the device check's USB calls from maps of controllers, hubs and ports that a test fills
 * in. The constructor puts the static functions and this object's address into the call table.
 * Open turns a known path into a made-up handle; Ioctl finds the path again by that handle, gives
 * a controller's root hub name itself and passes hub requests to HubRequest. A caller can so walk
 * from a controller to its root hub and, name by name, to the lower hubs. Opens and requests are
 * logged even when they fail.
 */
#include "FakeUsbTopology.h"

#include "UsbIoctl.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace
{
std::wstring Wide(const std::string& s)
{
    // Each byte becomes one wide character, which is right for ASCII names.
    return std::wstring(s.begin(), s.end());
}

// Copies what fits of a reply into the caller's buffer; the count of bytes copied.
DWORD CopyReply(BYTE* buffer, DWORD outSize, const std::string& reply)
{
    // A reply that does not fit is cut, not refused. Its length field still gives the full size,
    // so a caller can ask again with a larger buffer.
    const DWORD n = std::min<DWORD>(outSize, DWORD(reply.size()));
    memcpy(buffer, reply.data(), n);
    return n;
}

// The reply of a name request: header bytes, ActualLength at actualOffset, then the UTF-16 name and a NUL.
std::string NameReply(const std::string& header, size_t actualOffset, const std::string& name, bool sloppy)
{
    // With a 4-byte header, "RootHub0" gives 4 + 9 * 2 = 22 bytes and a length field of 22. The
    // sloppy form drops the NUL, so it holds 20 bytes but claims 120.
    std::string reply = header;
    const std::wstring wide = Wide(name);
    reply.append(reinterpret_cast<const char*>(wide.c_str()),
                 (wide.size() + (sloppy ? 0 : 1)) * sizeof(WCHAR));
    // The lower bound matters only for an empty name in the sloppy form, where the reply is the
    // bare header: 8 bytes then count as 10 before the 100 are added.
    ULONG actual = ULONG(std::max<size_t>(reply.size(), header.size() + sizeof(WCHAR)));
    if (sloppy)
    {
        actual += 100;
    }
    memcpy(reply.data() + actualOffset, &actual, sizeof actual);
    return reply;
}
} // namespace

CFakeUsbTopology::Hub& CFakeUsbTopology::Hub::Device(ULONG port, USHORT vid, USHORT pid,
                                                     const std::string& configuration)
{
    // Creates the port or reuses it, keeping its failure marks and connection status. A port
    // number above nPorts is stored too, but requests for it fail.
    Port& p = ports[port];
    p.nVid = vid;
    p.nPid = pid;
    p.configuration = configuration;
    return *this;
}

CFakeUsbTopology::CFakeUsbTopology()
{
    // The table holds this object's address, so a copy would call back into the original; copying
    // is deleted for that reason.
    m_calls = {this, Open, Ioctl, Close, ListInterfaces, OsCode};
}

CFakeUsbTopology::Hub& CFakeUsbTopology::HubNamed(const std::string& name)
{
    // The same name gives the same hub, so two controller paths can lead to one root hub.
    auto& slot = m_hubs[name];
    if (!slot)
    {
        slot = std::make_unique<Hub>();
        slot->name = name;
    }
    return *slot;
}

CFakeUsbTopology::Controller& CFakeUsbTopology::ControllerAt(const std::string& path)
{
    Controller& c = m_controllers[path];
    c.path = path;
    return c;
}

CFakeUsbTopology::Hub& CFakeUsbTopology::AddLegacyController(int n, const std::string& rootHubName,
                                                             UCHAR nPorts)
{
    Controller& c = ControllerAt("\\\\.\\HCD" + std::to_string(n));
    c.rootHubName = rootHubName;
    Hub& hub = HubNamed(rootHubName);
    // Sets the port count even on a hub that already exists, unlike AddInterfaceController.
    hub.nPorts = nPorts;
    return hub;
}

CFakeUsbTopology::Hub& CFakeUsbTopology::AddInterfaceController(const std::string& path,
                                                                const std::string& rootHubName, UCHAR nPorts)
{
    Controller& c = ControllerAt(path);
    c.rootHubName = rootHubName;
    m_interfaces.push_back(path);
    // Must be asked before HubNamed, which creates the hub. An existing hub keeps its port count.
    const bool existed = m_hubs.count(rootHubName) != 0;
    Hub& hub = HubNamed(rootHubName);
    if (!existed)
    {
        hub.nPorts = nPorts;
    }
    return hub;
}

CFakeUsbTopology::Hub& CFakeUsbTopology::AddHub(Hub& parent, ULONG port, const std::string& name,
                                                UCHAR nPorts)
{
    // Parent and lower hub are tied by name only: the name request returns hubName, and Open finds
    // the hub by it.
    Port& p = parent.ports[port];
    p.bHub = true;
    p.hubName = name;
    Hub& hub = HubNamed(name);
    hub.nPorts = nPorts;
    return hub;
}

HANDLE CFakeUsbTopology::Open(void* ctx, LPCSTR path)
{
    auto* self = static_cast<CFakeUsbTopology*>(ctx);
    const std::string p(path);
    self->opens.push_back(p);
    bool controller = false;
    auto c = self->m_controllers.find(p);
    if (c != self->m_controllers.end())
    {
        if (c->second.bFailOpen)
        {
            return INVALID_HANDLE_VALUE;
        }
        controller = true;
    }
    else
    {
        // A path that is no controller must be a hub: "\\.\RootHub0" loses its first four
        // characters and is looked up as "RootHub0".
        const std::string prefix = "\\\\.\\";
        if (p.compare(0, prefix.size(), prefix) != 0)
        {
            return INVALID_HANDLE_VALUE;
        }
        auto h = self->m_hubs.find(p.substr(prefix.size()));
        if (h == self->m_hubs.end() || h->second->bFailOpen)
        {
            return INVALID_HANDLE_VALUE;
        }
    }
    // Handle numbers only count up and are not reused, so a request on a closed handle is caught
    // as invalid.
    HANDLE h = reinterpret_cast<HANDLE>(self->m_nextHandle);
    self->m_nextHandle += 4;
    self->m_handles[h] = {p, controller};
    return h;
}

void CFakeUsbTopology::Close(void* ctx, HANDLE h)
{
    // An unknown handle is ignored. What stays in the map is what OpenHandles counts, which shows
    // a test any handle left open.
    static_cast<CFakeUsbTopology*>(ctx)->m_handles.erase(h);
}

void CFakeUsbTopology::ListInterfaces(void* ctx, std::vector<CString>* paths)
{
    for (const std::string& p : static_cast<CFakeUsbTopology*>(ctx)->m_interfaces)
    {
        paths->push_back(CString(p.c_str()));
    }
}

int CFakeUsbTopology::OsCode(void* ctx)
{
    return static_cast<CFakeUsbTopology*>(ctx)->nOsCode;
}

BOOL CFakeUsbTopology::Ioctl(void* ctx, HANDLE h, DWORD code, void* pBuffer, DWORD inSize, DWORD outSize,
                             DWORD* returned)
{
    auto* self = static_cast<CFakeUsbTopology*>(ctx);
    *returned = 0;
    auto it = self->m_handles.find(h);
    BYTE* buffer = static_cast<BYTE*>(pBuffer);
    // Logged before any check, with "?" as the path when the handle is unknown.
    self->log.push_back({it == self->m_handles.end() ? std::string("?") : it->second.path, code, inSize,
                         outSize,
                         std::string(reinterpret_cast<const char*>(buffer), std::min<DWORD>(inSize, 12))});
    if (it == self->m_handles.end())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (it->second.bController)
    {
        const Controller& c = self->m_controllers[it->second.path];
        // A controller answers this one request only; an empty root hub name makes it fail as
        // well.
        if (code != HV_IOCTL_USB_GET_ROOT_HUB_NAME || c.rootHubName.empty() ||
            outSize < sizeof(HV_USB_ROOT_HUB_NAME))
        {
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        // The header is just the length field at offset 0, which NameReply fills in.
        const std::string reply =
            NameReply(std::string(sizeof(ULONG), '\0'), 0, c.rootHubName, self->bSloppyNameReplies);
        *returned = CopyReply(buffer, outSize, reply);
        return TRUE;
    }
    // Skips the four characters of "\\.\". Open gave out this handle only after finding the hub,
    // and hubs are not removed, so the entry is there.
    const std::string name = it->second.path.substr(4);
    return self->HubRequest(*self->m_hubs[name], code, buffer, inSize, outSize, returned);
}

BOOL CFakeUsbTopology::HubRequest(Hub& hub, DWORD code, BYTE* buffer, DWORD inSize, DWORD outSize,
                                  DWORD* returned)
{
    // Requests about a port begin with its number. Shorter input leaves 0, which is never a valid
    // port as they count from 1.
    ULONG port = 0;
    if (inSize >= sizeof port)
    {
        memcpy(&port, buffer, sizeof port);
    }
    auto portIt = hub.ports.find(port);
    const bool valid = port >= 1 && port <= hub.nPorts;
    // A port in range with nothing on it answers as not connected, and reading it adds no entry to
    // the hub's map.
    Port empty;
    empty.nConnectionStatus = 0;
    Port& p = (valid && portIt != hub.ports.end()) ? portIt->second : empty;

    switch (code)
    {
    case HV_IOCTL_USB_GET_NODE_INFORMATION: {
        if (hub.bFailNodeInformation || outSize < sizeof(HV_USB_NODE_INFORMATION))
        {
            break;
        }
        HV_USB_NODE_INFORMATION info;
        ZeroMemory(&info, sizeof info);
        info.HubDescriptor.bDescriptorLength = 9;
        info.HubDescriptor.bDescriptorType = 0x29;
        info.HubDescriptor.bNumberOfPorts = hub.nPorts;
        memcpy(buffer, &info, sizeof info);
        *returned = sizeof info;
        return TRUE;
    }
    case HV_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
        // The hub driver refuses a buffer smaller than the fixed part.
        if (!valid || p.bFailConnectionInfo || outSize < sizeof(HV_USB_NODE_CONNECTION_INFORMATION))
        {
            break;
        }
        HV_USB_NODE_CONNECTION_INFORMATION info;
        ZeroMemory(&info, sizeof info);
        info.ConnectionIndex = port;
        info.DeviceDescriptor.bLength = 18;
        info.DeviceDescriptor.bDescriptorType = 1;
        info.DeviceDescriptor.idVendor = p.nVid;
        info.DeviceDescriptor.idProduct = p.nPid;
        info.DeviceIsHub = p.bHub ? 1 : 0;
        // A hub always reports as connected, whatever its nConnectionStatus says.
        info.ConnectionStatus = p.bHub ? 1 : p.nConnectionStatus;
        memcpy(buffer, &info, sizeof info);
        *returned = sizeof info;
        return TRUE;
    }
    case HV_IOCTL_USB_GET_NODE_CONNECTION_NAME: {
        if (!valid || p.bFailName || outSize < sizeof(HV_USB_NODE_CONNECTION_NAME))
        {
            break;
        }
        // Port number at offset 0, length at offset 4, name from offset 8. A port without a hub
        // returns an empty name.
        std::string header(8, '\0');
        memcpy(header.data(), &port, sizeof port);
        const std::string reply =
            NameReply(header, 4, p.bHub ? p.hubName : std::string(), bSloppyNameReplies);
        *returned = CopyReply(buffer, outSize, reply);
        return TRUE;
    }
    case HV_IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
        // The 12 bytes are the port number (4) and the setup packet (8), and the descriptor
        // follows them in the same buffer. Only a connected device that is no hub has one to give.
        if (!valid || p.bFailDescriptor || p.bHub || p.nConnectionStatus != 1 || inSize < 12 || outSize < 12)
        {
            break;
        }
        HV_USB_SETUP_PACKET setup;
        memcpy(&setup, buffer + 4, sizeof setup);
        // Accepts only the standard device-to-host GET_DESCRIPTOR (6) for the configuration
        // descriptor: type 2 in the high byte of wValue, index 0 in the low byte.
        if (setup.bmRequest != 0x80 || setup.bRequest != 6 || setup.wValue != 0x0200)
        {
            break;
        }
        // The smallest of wanted, available and fitting. With wLength 255, a 36-byte configuration
        // and outSize 267, 36 bytes are copied and 48 returned. The check above keeps outSize - 12
        // from wrapping below zero.
        const DWORD n = std::min<DWORD>({DWORD(setup.wLength), DWORD(p.configuration.size()), outSize - 12});
        memcpy(buffer + 12, p.configuration.data(), n);
        *returned = 12 + n;
        return TRUE;
    }
    default:
        break;
    }
    // Each refused request ends here, with the returned count still 0.
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

std::unique_ptr<CFakeUsbTopology> CFakeUsbTopology::FromSpec(const std::string& spec)
{
    auto topology = std::make_unique<CFakeUsbTopology>();
    Hub& root = topology->AddLegacyController(0, "RootHub0", 8);
    std::stringstream devices(spec);
    std::string device;
    ULONG port = 1;
    while (std::getline(devices, device, ','))
    {
        unsigned vid = 0, pid = 0, total = 0, interfaces = 3;
        // The interface count may be left out and is then 3: "1234:5678:100" gives ids 0x1234 and
        // 0x5678, total length 100 and 9 + 3 * 9 = 36 bytes. An entry with fewer than three fields
        // is skipped and uses up no port.
        if (sscanf(device.c_str(), "%x:%x:%u:%u", &vid, &pid, &total, &interfaces) < 3)
        {
            continue;
        }
        root.Device(port++, USHORT(vid), USHORT(pid), AudioConfiguration(USHORT(total), UCHAR(interfaces)));
    }
    return topology;
}

std::string AudioConfiguration(USHORT totalLength, UCHAR numInterfaces, int audioInterface)
{
    // The total length goes in low byte first: 300 (0x012C) becomes 0x2C, 0x01. It is only what
    // the descriptor claims and need not match the bytes built here.
    std::string bytes = {
        9, 2, char(totalLength & 0xFF), char(totalLength >> 8), char(numInterfaces), 1, 0, char(0x80), 50};
    // Only whole descriptors are added, so at most 27 fit: 9 + 27 * 9 = 252, and one more would
    // make 261.
    for (int i = 0; i < numInterfaces && bytes.size() + 9 <= 256; ++i)
    {
        // With audioInterface 1 and three interfaces the classes are 0xFF, 1, 1.
        const char cls = (audioInterface >= 0 && i >= audioInterface) ? 1 : char(0xFF);
        bytes += std::string{9, 4, char(i), 0, 0, cls, char(i == 0 ? 1 : 2), 0, 0};
    }
    return bytes;
}
