#pragma once
// WDM drivers include this header; the stand-in keeps everything in ntddk.h.
#include "ntddk.h"
