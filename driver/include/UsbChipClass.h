// The chip device classes of the handset family and how CHalUsb chooses one.
#pragma once

#include <portcls.h>

typedef enum _USB_CHIP_CLASS
{
    USB_CHIP_NONE = 0,
    USB_CHIP_T4A0,
    USB_CHIP_T4B0,
    USB_CHIP_T4C0,
    USB_CHIP_T4D0,
    USB_CHIP_T4A0_ALT,
} USB_CHIP_CLASS;

// The class's name ("CDeviceT4A0", ...), or "none".
const char* UsbChipClassName(USB_CHIP_CLASS ChipClass);

// The class for a configuration descriptor's wTotalLength, or USB_CHIP_NONE when the length names none.
USB_CHIP_CLASS ChooseChipClassByLength(USHORT TotalLength);

// The class for the first three 16-bit units of string descriptor 50, or USB_CHIP_NONE.
USB_CHIP_CLASS ChooseChipClassBySignature(const USHORT Units[3]);

// Creates the chip object of the class aggregated with Outer; returns its non-delegating unknown with one
// reference.
NTSTATUS CreateUsbAudioChip(USB_CHIP_CLASS ChipClass, PUNKNOWN Outer, POOL_TYPE PoolType, PUNKNOWN* Unknown);
