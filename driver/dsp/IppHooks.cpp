// The kit's two allocation hooks: all of its memory is non-paged pool with the tag "Wdm ".

#include <ntddk.h>

#include <ippsvariants.h>

namespace
{

// "Wdm " as it reads in memory.
constexpr ULONG kIppPoolTag = ULONG('W') | (ULONG('d') << 8) | (ULONG('m') << 16) | (ULONG(' ') << 24);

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
