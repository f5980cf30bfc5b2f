// USB driver interface for client drivers: URBs, USBD status codes and the internal device-control codes.
#pragma once

#include <usb.h>
#include <usbioctl.h>
