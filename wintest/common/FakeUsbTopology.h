// A simulated USB topology behind the device check's seam (USB_IO_CALLS): host controllers reached as
// \\.\HCDn or as device interfaces, root hubs, hubs and ports with devices. It answers every request with
// the bytes a real hub driver returns, fails what a test marks as failing, and logs every request.
#pragma once

#include "UsbIo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CFakeUsbTopology
{
  public:
    struct Port
    {
        bool bHub = false;   // a hub: its name is the hub's name
        std::string hubName; // the lower hub's name (bHub)
        USHORT nVid = 0;
        USHORT nPid = 0;
        ULONG nConnectionStatus = 1; // 1 = device connected
        std::string configuration;   // the configuration descriptor bytes the device returns
        bool bFailConnectionInfo = false;
        bool bFailDescriptor = false;
        bool bFailName = false;
    };

    struct Hub
    {
        std::string name;
        UCHAR nPorts = 4;
        std::map<ULONG, Port> ports; // port number (1-based) -> what is on it
        bool bFailOpen = false;
        bool bFailNodeInformation = false;

        // A device on a port (its configuration descriptor bytes as the device returns them).
        Hub& Device(ULONG port, USHORT vid, USHORT pid, const std::string& configuration);
        Port& PortAt(ULONG port) { return ports[port]; }
    };

    struct Controller
    {
        std::string path;        // "\\.\HCD0" or a device-interface path
        std::string rootHubName; // empty: the root hub name request fails
        bool bFailOpen = false;
    };

    struct Request
    {
        std::string path; // the device the request went to
        DWORD code;
        DWORD inSize;
        DWORD outSize;
        std::string input; // the first bytes of the request (up to 12: port number and setup packet)
    };

    CFakeUsbTopology();
    CFakeUsbTopology(const CFakeUsbTopology&) = delete;
    CFakeUsbTopology& operator=(const CFakeUsbTopology&) = delete;

    // A controller \\.\HCD<n> with its root hub; returns the root hub.
    Hub& AddLegacyController(int n, const std::string& rootHubName, UCHAR nPorts = 4);
    // A controller reached through its device interface; returns the root hub (an existing hub of that name
    // when the same controller is also reached as \\.\HCDn).
    Hub& AddInterfaceController(const std::string& path, const std::string& rootHubName, UCHAR nPorts = 4);
    // A hub on a port of another hub; returns the new hub.
    Hub& AddHub(Hub& parent, ULONG port, const std::string& name, UCHAR nPorts = 4);
    Hub& HubNamed(const std::string& name);
    Controller& ControllerAt(const std::string& path);

    // The seam table for CUsbDeviceList or SetUsbIoCalls.
    const USB_IO_CALLS* Calls() const { return &m_calls; }

    int nOsCode = 6;
    // Name replies as a careless driver gives them: the size field claims 100 bytes more than the reply
    // holds, and the name has no terminating NUL.
    bool bSloppyNameReplies = false;
    std::vector<Request> log;
    std::vector<std::string> opens; // every path an Open was tried on
    int OpenHandles() const { return int(m_handles.size()); }

    // Describes a one-controller topology from text, for test hosts: devices separated by ',' as
    // "vid:pid:totalLength[:interfaces]" in hexadecimal ids and decimal lengths, all on the root hub of
    // \\.\HCD0. An empty text gives a controller without devices.
    static std::unique_ptr<CFakeUsbTopology> FromSpec(const std::string& spec);

  private:
    struct Handle
    {
        std::string path;
        bool bController;
    };

    static HANDLE Open(void* ctx, LPCSTR path);
    static BOOL Ioctl(void* ctx, HANDLE h, DWORD code, void* buffer, DWORD inSize, DWORD outSize,
                      DWORD* returned);
    static void Close(void* ctx, HANDLE h);
    static void ListInterfaces(void* ctx, std::vector<CString>* paths);
    static int OsCode(void* ctx);

    BOOL HubRequest(Hub& hub, DWORD code, BYTE* buffer, DWORD inSize, DWORD outSize, DWORD* returned);

    USB_IO_CALLS m_calls;
    std::map<std::string, Controller> m_controllers;
    std::vector<std::string> m_interfaces;
    std::map<std::string, std::unique_ptr<Hub>> m_hubs;
    std::map<HANDLE, Handle> m_handles;
    uintptr_t m_nextHandle = 0x1000;
};

// A configuration descriptor as an audio device of the family returns it: the 9-byte configuration
// descriptor with the given total length and interface count, then one 9-byte interface descriptor per
// interface (audio class on the interfaces from audioInterface on; none when audioInterface is negative),
// cut to at most 256 bytes.
std::string AudioConfiguration(USHORT totalLength, UCHAR numInterfaces, int audioInterface = 0);
