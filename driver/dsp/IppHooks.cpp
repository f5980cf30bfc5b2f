// The kit's two allocation hooks: all of its memory is non-paged pool with the tag "Wdm ".

#include "PoolTag.h"

#include <ntddk.h>

#include <ippsvariants.h>

namespace
{

constexpr ULONG kIppPoolTag = PoolTag("Wdm ");

} // namespace

extern "C" void* IppAllocateHook(size_t cbSize)
{
    return ExAllocatePoolWithTag(NonPagedPool, cbSize, kIppPoolTag);
}

extern "C" void IppFreeHook(void* pBlock)
{
    if (pBlock != nullptr)
    {
        ExFreePool(pBlock);
    }
}
