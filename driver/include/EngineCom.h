// Kernel and COM basics of the sound engine's interfaces.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

#define DSERR_ALLOCATED ((HRESULT)0x8878000AL)
#define DSERR_INVALIDCALL ((HRESULT)0x88780032L)
