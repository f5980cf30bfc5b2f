// USBD helper library against well-formed and malformed configuration descriptors.
//
// Every descriptor buffer here is a heap block of exactly the bytes the test means, so a read past its end
// shows up under the sanitizer build.

#include <usbdlib.h>

#include "hvsim/DescriptorBuilder.h"
#include "hvsim/Handset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace
{

using hvsim::Bytes;

// An exact-size heap copy of the bytes.
struct Block
{
    explicit Block(const Bytes& b) : size(b.size()), data(new UCHAR[b.size()])
    {
        std::memcpy(data.get(), b.data(), b.size());
    }
    PUSB_CONFIGURATION_DESCRIPTOR Config() const { return (PUSB_CONFIGURATION_DESCRIPTOR)data.get(); }
    size_t size;
    std::unique_ptr<UCHAR[]> data;
};

Bytes TwoInterfaces()
{
    hvsim::ConfigurationBuilder b;
    b.Interface(0, 0, 1, 1)
        .AcHeader({1})
        .Interface(1, 0, 1, 2)
        .Interface(1, 1, 1, 2)
        .AsGeneral(1)
        .Endpoint(0x01, 0x09, 192, 1, true);
    return b.Build();
}

TEST(UsbdParse, FindsInterfacesOfBuiltDescriptors)
{
    Block c(TwoInterfaces());
    EXPECT_EQ(c.Config()->bNumInterfaces, 2);
    EXPECT_EQ(c.Config()->wTotalLength, c.size);

    PUSB_INTERFACE_DESCRIPTOR i0 =
        USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), 0, 0, -1, -1, -1);
    ASSERT_NE(i0, nullptr);
    EXPECT_EQ(i0->bInterfaceSubClass, 1);
    PUSB_INTERFACE_DESCRIPTOR i1 =
        USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), 1, 1, 1, 2, -1);
    ASSERT_NE(i1, nullptr);
    EXPECT_EQ(i1->bNumEndpoints, 1);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), 1, 2, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), 1, 1, 1, 1, -1), nullptr);
    // The search starts at the given position.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(c.Config(), (PUCHAR)i1 + 1, 0, 0, -1, -1, -1), nullptr);
}

// Malformed descriptors: the walk stops without reading past wTotalLength.
TEST(UsbdParse, MalformedDescriptorsStopTheWalk)
{
    struct Case
    {
        const char* what;
        size_t offset; // byte to change, counted from the first interface descriptor
        UCHAR value;
        bool interface1Found;
    };
    const Bytes good = TwoInterfaces();
    // Layout: config 9 | if0 9 | header 9 | if1.0 9 | if1.1 9 | ...
    const Case cases[] = {
        {"zero bLength before interface 1", 9, 0, false},
        {"one-byte bLength before interface 1", 9, 1, false},
        {"bLength past the end", 9, 255, false},
        {"short interface descriptor", 18, 5, false},
        {"intact", 0, 9, true},
    };
    for (const Case& k : cases)
    {
        Bytes b = good;
        b[9 + k.offset] = k.value;
        Block c(b);
        PUSB_INTERFACE_DESCRIPTOR i =
            USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), 1, 0, -1, -1, -1);
        EXPECT_EQ(i != nullptr, k.interface1Found) << k.what;
    }

    // A configuration descriptor cut off in the middle of its last descriptor.
    Bytes cut = good;
    cut.resize(cut.size() - 3);
    cut[2] = UCHAR(cut.size());
    cut[3] = 0;
    Block c(cut);
    EXPECT_EQ(
        USBD_ParseDescriptors(c.Config(), c.Config()->wTotalLength, c.Config(), USB_ENDPOINT_DESCRIPTOR_TYPE),
        nullptr);
}

TEST(UsbdCreateConfigurationRequest, OneRecordPerInterfaceWithItsPipes)
{
    auto profile = hvsim::MakeHandsetProfile("t4a0-315");
    ASSERT_TRUE(profile);
    Block c(profile->configuration);
    USBD_INTERFACE_LIST_ENTRY list[5] = {};
    for (LONG n = 0; n < 4; ++n)
    {
        list[n].InterfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(c.Config(), c.Config(), n, 0, -1, -1, -1);
        ASSERT_NE(list[n].InterfaceDescriptor, nullptr) << n;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(c.Config(), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, c.Config());
    size_t expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + 3 * GET_USBD_INTERFACE_SIZE(0) +
                      GET_USBD_INTERFACE_SIZE(1);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    for (int n = 0; n < 4; ++n)
    {
        PUSBD_INTERFACE_INFORMATION info = list[n].Interface;
        ASSERT_NE(info, nullptr);
        EXPECT_GE((PUCHAR)info, (PUCHAR)urb);
        EXPECT_LE((PUCHAR)info + info->Length, (PUCHAR)urb + urb->UrbHeader.Length);
        EXPECT_EQ(info->InterfaceNumber, n);
        EXPECT_EQ(info->NumberOfPipes, list[n].InterfaceDescriptor->bNumEndpoints);
    }
    EXPECT_EQ(list[3].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list[3].Interface->Pipes[0].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ExFreePool(urb);

    // A descriptor outside the configuration, or an empty list, gives no request.
    USB_INTERFACE_DESCRIPTOR stray = {9, 4, 0, 0, 0, 1, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY bad[2] = {{&stray, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c.Config(), bad), nullptr);
    USBD_INTERFACE_LIST_ENTRY none[1] = {};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(c.Config(), none), nullptr);
}

} // namespace
