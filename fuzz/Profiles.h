// One handset of each chip class, chosen by a byte of the input.
#pragma once

#include "hvsim/Handset.h"

inline hvsim::HandsetProfile FuzzProfile(uint8_t uChoice)
{
    static const char* const kNames[] = {"t4a0-315", "t4b0-110", "t4c0-113", "t4d0-116", "t4a0alt-120a"};
    return *hvsim::MakeHandsetProfile(kNames[uChoice % (sizeof kNames / sizeof kNames[0])]);
}
