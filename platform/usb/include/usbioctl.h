// Internal device-control codes of the USB stack (FILE_DEVICE_USB, METHOD_NEITHER, FILE_ANY_ACCESS).
#pragma once

#include <ntddk.h>

#ifndef FILE_DEVICE_USB
#define FILE_DEVICE_USB 0x00000022
#endif
#define USB_INTERNAL_CTL_CODE(function) ((ULONG)((0x22 << 16) | ((function) << 2) | 3))

// Argument1 = the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB USB_INTERNAL_CTL_CODE(0)
// No arguments: resets the upstream port of the device.
#define IOCTL_INTERNAL_USB_RESET_PORT USB_INTERNAL_CTL_CODE(1)
// Argument1 = a ULONG that receives the USBD_PORT_* bits.
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS USB_INTERNAL_CTL_CODE(4)

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x220007);
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013);

#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002
