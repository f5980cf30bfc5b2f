// USBD helper library: descriptor walking and configuration requests.
//
// Descriptors come from the device and are outside input: every walk is bounded by the buffer's length and
// stops at a descriptor that is too short to advance or that runs past the end.

#include <usbdlib.h>

#include <string.h>

namespace
{

// Returns the next well-formed descriptor at or after pos, or null at the end or at a malformed one.
PUSB_COMMON_DESCRIPTOR NextDescriptor(const UCHAR* begin, const UCHAR* end, const UCHAR* pos)
{
    // The lower bound matters because pos can be a caller's StartPosition. Reaching end exactly is
    // how a well-formed walk finishes.
    if (pos < begin || pos >= end)
        return nullptr;
    size_t left = (size_t)(end - pos);
    if (left < sizeof(USB_COMMON_DESCRIPTOR))
        return nullptr;
    auto* d = (PUSB_COMMON_DESCRIPTOR)pos;
    // A bLength of 0 would keep the walk on the same spot forever, and one larger than left would
    // let callers read past the buffer.
    if (d->bLength < sizeof(USB_COMMON_DESCRIPTOR) || d->bLength > left)
        return nullptr;
    return d;
}

bool Matches(LONG want, UCHAR have)
{
    // Compares as LONG, so a descriptor byte of 0xFF is 255 and is not mistaken for the -1
    // wildcard.
    return want == -1 || want == (LONG)have;
}

} // namespace

extern "C" PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                        PVOID StartPosition, LONG DescriptorType)
{
    if (!DescriptorBuffer)
        return nullptr;
    const UCHAR* begin = (const UCHAR*)DescriptorBuffer;
    const UCHAR* end = begin + TotalLength;
    const UCHAR* pos = StartPosition ? (const UCHAR*)StartPosition : begin;
    // NextDescriptor accepts only lengths of 2 or more, so each pass moves forward and the loop
    // ends.
    for (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(begin, end, pos); d;
         d = NextDescriptor(begin, end, (const UCHAR*)d + d->bLength))
    {
        if (DescriptorType == -1 || d->bDescriptorType == (UCHAR)DescriptorType)
            return d;
    }
    return nullptr;
}

extern "C" PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    if (!ConfigurationDescriptor)
        return nullptr;
    // Read from the descriptor itself, so the caller must have fetched the whole configuration,
    // not just its first nine bytes.
    ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID pos = StartPosition ? StartPosition : ConfigurationDescriptor;
    for (;;)
    {
        PUSB_COMMON_DESCRIPTOR d =
            USBD_ParseDescriptors(ConfigurationDescriptor, total, pos, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!d)
            return nullptr;
        auto* i = (PUSB_INTERFACE_DESCRIPTOR)d;
        // The length test comes first so that the fields beyond the common header are read only
        // when the descriptor contains them.
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && Matches(InterfaceNumber, i->bInterfaceNumber) &&
            Matches(AlternateSetting, i->bAlternateSetting) && Matches(InterfaceClass, i->bInterfaceClass) &&
            Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, i->bInterfaceProtocol))
            return i;
        // The search includes its start position, so without this step it would return the same
        // rejected descriptor again.
        pos = (UCHAR*)d + d->bLength;
    }
}

// Works in two passes over the list: the first validates and adds up sizes, the second fills the
// records. Both must use the same size formula, or the second would write outside the allocation.
extern "C" PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                  PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    if (!ConfigurationDescriptor || !InterfaceList || !InterfaceList[0].InterfaceDescriptor)
        return nullptr;
    const UCHAR* begin = (const UCHAR*)ConfigurationDescriptor;
    const UCHAR* end = begin + ConfigurationDescriptor->wTotalLength;

    // Starts from the offset, not sizeof, because the struct already includes a record with one
    // pipe.
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e)
    {
        const UCHAR* d = (const UCHAR*)e->InterfaceDescriptor;
        // All nine bytes must lie inside the configuration before bNumEndpoints is read below.
        if (d < begin || d + sizeof(USB_INTERFACE_DESCRIPTOR) > end)
            return nullptr;
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    }
    if (size > 0xFFFF)
        return nullptr;

    auto* urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, USBD_POOL_TAG);
    if (!urb)
        return nullptr;
    // Leaves the handles, the status and the pipe fields not set below at zero.
    memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, (USHORT)size, ConfigurationDescriptor);

    UCHAR* at = (UCHAR*)&urb->UrbSelectConfiguration.Interface;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e)
    {
        PUSB_INTERFACE_DESCRIPTOR id = e->InterfaceDescriptor;
        auto* info = (PUSBD_INTERFACE_INFORMATION)at;
        info->Length = GET_USBD_INTERFACE_SIZE(id->bNumEndpoints);
        info->InterfaceNumber = id->bInterfaceNumber;
        info->AlternateSetting = id->bAlternateSetting;
        info->NumberOfPipes = id->bNumEndpoints;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Points into the request, so it is valid only until the caller frees the URB.
        e->Interface = info;
        // With 8-byte pointers, interfaces of two and zero pipes give records at offsets 40 and
        // 112 and a total of 40 + 72 + 24 = 136, matching size.
        at += info->Length;
    }
    return urb;
}
