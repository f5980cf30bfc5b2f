/*
 * The code compares the launcher's own USB records and control codes with the system's
 * declarations at compile time, then runs the device walk and the presence check over simulated
 * controller and hub trees. A test builds a CFakeUsbTopology, sets its nOsCode where the kind of
 * walk matters, and hands its Calls() to a CUsbDeviceList, or installs them with SetUsbIoCalls for
 * IsDevicePresent, which takes no calls of its own. Afterwards it compares the listed names and
 * the topology's record of requests and opened paths. Installed calls are shared state, so the
 * earlier set has to be put back before the topology goes away.
 */
#include "FakeUsbTopology.h"
#include "SetupProgressDlg.h"
#include "UsbDeviceList.h"
#include "UsbIoctl.h"

#include <gtest/gtest.h>

#include <usbioctl.h>

#include <algorithm>
#include <string>
#include <vector>

// The records against the system's own declarations.
static_assert(sizeof(HV_USB_NODE_INFORMATION) == sizeof(USB_NODE_INFORMATION));
static_assert(sizeof(HV_USB_NODE_CONNECTION_INFORMATION) == sizeof(USB_NODE_CONNECTION_INFORMATION));
// Equal sizes would not reveal a shifted field, so the offset of the status is compared as well.
// The record is packed to 35 bytes, and the status takes the last four of them, from offset 31.
static_assert(offsetof(HV_USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) ==
              offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus));
static_assert(sizeof(HV_USB_NODE_CONNECTION_NAME) == sizeof(USB_NODE_CONNECTION_NAME));
static_assert(sizeof(HV_USB_ROOT_HUB_NAME) == sizeof(USB_ROOT_HUB_NAME));
// The descriptor's bytes follow the fixed part, so the start of Data is what counts: 4 bytes of
// port number and 8 of setup packet put it at offset 12.
static_assert(offsetof(HV_USB_DESCRIPTOR_REQUEST, Data) == offsetof(USB_DESCRIPTOR_REQUEST, Data));
static_assert(HV_IOCTL_USB_GET_ROOT_HUB_NAME == IOCTL_USB_GET_ROOT_HUB_NAME);
static_assert(HV_IOCTL_USB_GET_NODE_INFORMATION == IOCTL_USB_GET_NODE_INFORMATION);
static_assert(HV_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
static_assert(HV_IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION ==
              IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);
static_assert(HV_IOCTL_USB_GET_NODE_CONNECTION_NAME == IOCTL_USB_GET_NODE_CONNECTION_NAME);

namespace
{
// The string carries its own length, so zero bytes inside a descriptor survive. An empty string
// still gives a non-null pointer with length 0, which is why the null pointer needs a separate
// check.
int Classify(const std::string& bytes)
{
    return CUsbDeviceList::ClassifyConfiguration(reinterpret_cast<const BYTE*>(bytes.data()),
                                                 DWORD(bytes.size()));
}

// Copies each name, so the result stays valid after the list is gone. Walk depends on this, as its
// list ends with the function.
std::vector<std::string> Names(const CUsbDeviceList& list)
{
    std::vector<std::string> names;
    for (const UsbDeviceEntry* e = list.GetFirst(); e; e = e->pNext)
    {
        names.push_back(e->pszName);
    }
    return names;
}

// Refreshes a list over the simulated tree and returns its names. The handles are counted while
// the list is still alive, so the refresh itself has to close them and cannot leave that to the
// destructor.
std::vector<std::string> Walk(CFakeUsbTopology& topology)
{
    CUsbDeviceList list(topology.Calls());
    EXPECT_EQ(list.Refresh(), 0);
    EXPECT_EQ(topology.OpenHandles(), 0) << "every device handle is closed";
    return Names(list);
}

// The two values differ, so a vendor and product id in each other's place cannot match by
// accident.
constexpr USHORT kVid = 0x0d8c;
constexpr USHORT kPid = 0x000e;
} // namespace

TEST(UsbClassifierTest, LengthsInterfacesAndAudio)
{
    for (USHORT length :
         {110, 113, 135, 138, 193, 199, 200, 206, 215, 218, 221, 222, 224, 225, 228, 231, 240, 246, 247, 253})
    {
        EXPECT_EQ(Classify(AudioConfiguration(length, 3)), USB_KIND_LISTED) << length;
        EXPECT_EQ(Classify(AudioConfiguration(length, 4)), USB_KIND_LISTED) << length;
    }
    for (USHORT length : {144, 340})
    {
        EXPECT_EQ(Classify(AudioConfiguration(length, 3)), USB_KIND_RECOGNISED) << length;
    }
    // Lengths match exactly and not by range: 109 and 111 stand on both sides of the listed 110,
    // and 254 comes right after the listed 253.
    for (USHORT length : {0, 109, 111, 116, 119, 254, 315, 1234})
    {
        EXPECT_EQ(Classify(AudioConfiguration(length, 3)), USB_KIND_REJECTED) << length;
    }

    // Three or four interfaces are accepted, and the audio one may stand at any place among them.
    // The cut replies probe the class byte: the configuration descriptor takes 9 bytes and the
    // class is byte 5 of the interface after it, so it lies at offset 14. A reply of 9 + 5 bytes
    // ends just before it and is rejected; one of 9 + 6 holds it and is listed. A bLength of 0
    // would never move a walk forward, so it has to be rejected.
    struct Case
    {
        const char* what;
        std::string bytes;
        int kind;
    } cases[] = {
        {"2 interfaces", AudioConfiguration(110, 2), USB_KIND_REJECTED},
        {"5 interfaces", AudioConfiguration(110, 5), USB_KIND_REJECTED},
        {"no audio interface", AudioConfiguration(110, 3, -1), USB_KIND_REJECTED},
        {"audio interface in second place", AudioConfiguration(110, 3, 1), USB_KIND_LISTED},
        {"audio interface last", AudioConfiguration(113, 4, 3), USB_KIND_LISTED},
        {"bLength 0 first", std::string(1, '\0') + AudioConfiguration(110, 3).substr(1), USB_KIND_REJECTED},
        {"bLength 1 first", std::string(1, '\1') + AudioConfiguration(110, 3).substr(1), USB_KIND_REJECTED},
        {"reply of 4 bytes", AudioConfiguration(110, 3).substr(0, 4), USB_KIND_REJECTED},
        {"reply ends inside the audio interface", AudioConfiguration(110, 3).substr(0, 9 + 5),
         USB_KIND_REJECTED},
        {"reply ends after the audio class", AudioConfiguration(110, 3).substr(0, 9 + 6), USB_KIND_LISTED},
        {"empty reply", std::string(), USB_KIND_REJECTED},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Classify(c.bytes), c.kind) << c.what;
    }
    EXPECT_EQ(CUsbDeviceList::ClassifyConfiguration(nullptr, 100), USB_KIND_REJECTED);
}

TEST(UsbDeviceListTest, WalksEveryControllerAndHubInOrder)
{
    CFakeUsbTopology topology;
    auto& root0 = topology.AddLegacyController(0, "RootHub0", 2);
    root0.Device(1, kVid, kPid, AudioConfiguration(110, 3));
    auto& ext0 = topology.AddHub(root0, 2, "Hub0", 4);
    ext0.Device(3, 0x1234, 0xabcd, AudioConfiguration(228, 4));
    // Controller 3 follows controller 0 directly: a gap in the HCD numbers must not end the
    // search.
    auto& root1 = topology.AddLegacyController(3, "RootHub1", 2);
    auto& ext1 = topology.AddHub(root1, 1, "Hub1", 2);
    ext1.Device(2, 0x0ace, 0x0002, AudioConfiguration(199, 3));
    root1.Device(2, 0x0001, 0x0002, AudioConfiguration(144, 3)); // recognised, not listed

    // Code 4 keeps the walk to the HCDn names; device interfaces join in from code 5 on.
    topology.nOsCode = 4;
    EXPECT_EQ(Walk(topology),
              (std::vector<std::string>{"VID_0D8C&PID_000E", "VID_1234&PID_ABCD", "VID_0ACE&PID_0002"}));
}

TEST(UsbDeviceListTest, RequestsHaveTheSystemsSizesAndSetupPacket)
{
    CFakeUsbTopology topology;
    auto& root = topology.AddLegacyController(0, "RootHub0", 2);
    root.Device(1, kVid, kPid, AudioConfiguration(110, 3));
    topology.AddHub(root, 2, "Hub0", 1);
    topology.nOsCode = 4;
    // The returned names do not matter here, only the requests that the walk leaves in the log.
    Walk(topology);

    std::vector<std::string> seen;
    for (const auto& r : topology.log)
    {
        seen.push_back(r.path + " " + std::to_string(r.code) + " " + std::to_string(r.inSize) + "/" +
                       std::to_string(r.outSize));
        if (r.code == HV_IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION)
        {
            // The length of 12 is given because the text holds zero bytes. They are port 1 as a
            // 32-bit number, then the setup packet: 80 06 is GET_DESCRIPTOR, 0x0200 the
            // configuration descriptor with index 0, then index 0 and a length of 0x0100, which is
            // 256.
            EXPECT_EQ(r.input, std::string("\x01\x00\x00\x00\x80\x06\x00\x02\x00\x00\x00\x01", 12));
        }
    }
    const std::string hcd = "\\\\.\\HCD0", root0 = "\\\\.\\RootHub0", hub0 = "\\\\.\\Hub0";
    const std::string rootName = std::to_string(4 + 9 * 2); // "RootHub0" and its NUL after the length
    // Port number and length take 8 bytes here, and "Hub0" with its NUL another 10, so the second
    // request has 18. The first one, with 10, has room for a single character and serves to learn
    // the real length.
    const std::string hubName = std::to_string(8 + 5 * 2);
    // Code 2229256 appears with two meanings: sent to a controller it asks for the root hub's
    // name, sent to a hub for the node information. Each name is asked for twice, first with the
    // bare record and then with the full size. Port 1 holds a device, so its descriptor is read
    // (1036 is 12 bytes of header and 1024 of data); port 2 holds a hub, so its name is read and
    // the walk goes down to it. The empty port of Hub0 costs one request.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        hcd + " 2229256 6/6",
                        hcd + " 2229256 " + rootName + "/" + rootName,
                        root0 + " 2229256 76/76",
                        root0 + " 2229260 35/35",
                        root0 + " 2229264 1036/1036",
                        root0 + " 2229260 35/35",
                        root0 + " 2229268 10/10",
                        root0 + " 2229268 " + hubName + "/" + hubName,
                        hub0 + " 2229256 76/76",
                        hub0 + " 2229260 35/35",
                    }));
}

TEST(UsbDeviceListTest, OneFailingBranchHidesNothingElse)
{
    CFakeUsbTopology topology;
    topology.nOsCode = 4;
    auto& root0 = topology.AddLegacyController(0, "RootHub0", 5);
    // The device itself is acceptable, so its absence from the result can only come from the
    // failed connection request. Port 4 does the same for the descriptor request.
    root0.Device(1, 0x0001, 0x0001, AudioConfiguration(110, 3)).PortAt(1).bFailConnectionInfo = true;
    root0.Device(2, 0x0002, 0x0002, AudioConfiguration(110, 3));
    auto& lower = topology.AddHub(root0, 3, "Unopenable", 2);
    lower.bFailOpen = true;
    // This device lies behind the hub that cannot be opened, so it must not appear, while port 5
    // after it must.
    lower.Device(1, 0x0009, 0x0009, AudioConfiguration(110, 3));
    root0.Device(4, 0x0003, 0x0003, AudioConfiguration(110, 3)).PortAt(4).bFailDescriptor = true;
    root0.Device(5, 0x0004, 0x0004, AudioConfiguration(110, 3));
    topology.AddLegacyController(1, "").bFailOpen = false; // a controller whose root hub has no name
    topology.ControllerAt("\\\\.\\HCD2").bFailOpen = true;
    // Comes after a nameless root hub, a controller that cannot be opened and a missing number 3,
    // so finding its device shows that none of them ends the search.
    topology.AddLegacyController(4, "RootHub4", 1).Device(1, 0x0005, 0x0005, AudioConfiguration(110, 3));

    EXPECT_EQ(Walk(topology),
              (std::vector<std::string>{"VID_0002&PID_0002", "VID_0004&PID_0004", "VID_0005&PID_0005"}));
    // Every port is asked with the full request, whatever the port before it answered.
    for (const auto& r : topology.log)
    {
        if (r.code == HV_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION)
        {
            EXPECT_EQ(r.inSize, 35u);
            EXPECT_EQ(r.outSize, 35u);
        }
    }
}

TEST(UsbDeviceListTest, ConnectionStatusOtherThanConnectedIsSkipped)
{
    CFakeUsbTopology topology;
    topology.nOsCode = 4;
    auto& root = topology.AddLegacyController(0, "RootHub0", 2);
    // The port still offers a full audio configuration; the status alone has to keep the device
    // out.
    root.Device(1, 0x0001, 0x0001, AudioConfiguration(110, 3)).PortAt(1).nConnectionStatus = 2;
    root.Device(2, 0x0002, 0x0002, AudioConfiguration(110, 3));
    EXPECT_EQ(Walk(topology), (std::vector<std::string>{"VID_0002&PID_0002"}));
}

TEST(UsbDeviceListTest, DeviceInterfacesAreWalkedFromWindows2000On)
{
    struct Case
    {
        int osCode;
        bool legacy;
        std::vector<std::string> want;
    } cases[] = {
        {2, true, {"VID_0001&PID_0001"}},
        {4, true, {"VID_0001&PID_0001"}},
        {4, false, {}},
        {5, false, {"VID_0002&PID_0002"}},
        // The same controller both ways is listed twice: harmless for the check.
        {6, true, {"VID_0001&PID_0001", "VID_0001&PID_0001", "VID_0002&PID_0002"}},
        {7, true, {"VID_0001&PID_0001", "VID_0001&PID_0001", "VID_0002&PID_0002"}},
    };
    for (const Case& c : cases)
    {
        CFakeUsbTopology topology;
        topology.nOsCode = c.osCode;
        if (c.legacy)
        {
            topology.AddLegacyController(0, "RootHub0", 1)
                .Device(1, 0x0001, 0x0001, AudioConfiguration(110, 3));
            // This interface leads to the same root hub as HCD0, so from code 5 on the device
            // behind it is reached a second time.
            topology.AddInterfaceController("\\\\?\\pci#ven_8086#1", "RootHub0");
        }
        topology.AddInterfaceController("\\\\?\\pci#ven_8086#2", "RootHub2", 1)
            .Device(1, 0x0002, 0x0002, AudioConfiguration(110, 3));
        EXPECT_EQ(Walk(topology), c.want)
            << "os code " << c.osCode << (c.legacy ? " with" : " without") << " HCDn";
    }
}

TEST(UsbDeviceListTest, RepliesAreBoundedByWhatTheyReturn)
{
    // A hub that names itself as its own lower hub: the walk ends.
    CFakeUsbTopology looping;
    looping.nOsCode = 4;
    // Port 1 leads back to this same hub, and port 2 adds one name at each level, so the number of
    // names shows how deep the walk went before the depth limit stopped it.
    auto& root = looping.AddLegacyController(0, "RootHub0", 2);
    looping.AddHub(root, 1, "RootHub0", 2);
    root.Device(2, 0x0007, 0x0007, AudioConfiguration(110, 3));
    const std::vector<std::string> names = Walk(looping);
    ASSERT_FALSE(names.empty());
    EXPECT_LE(names.size(), size_t(CUsbDeviceList::kMaxHubDepth + 1));

    // Name replies that claim more than they hold and lack their NUL: the names end where the replies do.
    CFakeUsbTopology sloppy;
    sloppy.nOsCode = 4;
    sloppy.bSloppyNameReplies = true;
    auto& sloppyRoot = sloppy.AddLegacyController(0, "RootHub0", 2);
    sloppy.AddHub(sloppyRoot, 1, "Hub1", 1).Device(1, 0x0008, 0x0008, AudioConfiguration(110, 3));
    EXPECT_EQ(Walk(sloppy), (std::vector<std::string>{"VID_0008&PID_0008"}));
    // The name in the sloppy reply has to come out exactly as "Hub1"; with stray characters at its
    // end another path would have been opened.
    EXPECT_EQ(std::count(sloppy.opens.begin(), sloppy.opens.end(), "\\\\.\\Hub1"), 1);

    // A name reply without its terminator is cut at the returned length.
    const WCHAR wide[] = {L'H', L'u', L'b', L'X', L'Y'};
    // Only 3 of the 5 characters count, so the result is "Hub". The caller owns the buffer and
    // releases it with GlobalFree.
    LPSTR ansi = AllocAnsiFromWide(wide, 3);
    ASSERT_NE(ansi, nullptr);
    EXPECT_STREQ(ansi, "Hub");
    GlobalFree(ansi);
    EXPECT_EQ(AllocAnsiFromWide(wide, 0), nullptr);
    EXPECT_EQ(AllocAnsiFromWide(nullptr, 3), nullptr);
}

TEST(IsDevicePresentTest, MatchesVendorAndProductInTheirOwnPlaces)
{
    CFakeUsbTopology topology;
    topology.nOsCode = 6;
    auto& root = topology.AddLegacyController(0, "RootHub0", 3);
    root.Device(1, kVid, kPid, AudioConfiguration(110, 3));
    root.Device(2, 0x0e0e, 0x4321, AudioConfiguration(340, 3)); // recognised, not listed
    // IsDevicePresent builds its own list from the installed calls, so the fake ones are put in
    // place here and the earlier ones are kept for the end of the test.
    const USB_IO_CALLS* previous = SetUsbIoCalls(topology.Calls());

    struct Case
    {
        // The fields stand in the order of the function's arguments. A pair of zeros asks for any
        // listed device; a single zero is compared like a real id and matches nothing here.
        ULONG pid, vid;
        BOOL present;
    } cases[] = {
        {kPid, kVid, TRUE}, {kVid, kPid, FALSE}, // arguments in the order (product id, vendor id)
        {0, 0, TRUE},       {kPid, 0, FALSE},    {0, kVid, FALSE}, {0x4321, 0x0e0e, FALSE},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CSetupProgressDlg::IsDevicePresent(c.pid, c.vid), c.present)
            << std::hex << c.vid << ":" << c.pid;
    }
    EXPECT_EQ(topology.OpenHandles(), 0);

    CFakeUsbTopology onlyRecognised;
    onlyRecognised.AddLegacyController(0, "RootHub0", 1).Device(1, kVid, kPid, AudioConfiguration(144, 3));
    SetUsbIoCalls(onlyRecognised.Calls());
    EXPECT_FALSE(CSetupProgressDlg::IsDevicePresent(kPid, kVid));
    // Even the question for any device ignores one that is merely recognised.
    EXPECT_FALSE(CSetupProgressDlg::IsDevicePresent(0, 0));
    SetUsbIoCalls(previous);
}

TEST(IsDevicePresentTest, RealWalkUnderWineFindsNoController)
{
    // Wine serves no host controller: the real calls find nothing, and nothing fails on the way.
    CUsbDeviceList list(&GetRealUsbIoCalls());
    EXPECT_EQ(list.Refresh(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);
    EXPECT_FALSE(CSetupProgressDlg::IsDevicePresent(0, 0));
}
