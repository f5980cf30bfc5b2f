// Pool with tags: every block tracked, leaks reported per tag, bad frees and failure injection.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <set>

using namespace ksim;

namespace
{
// Bookkeeping for one live allocation, keyed by its address in g_blocks. Size is what the caller
// asked for (0 is stored as 1) and leaves out the guard bytes, so the byte totals and the check at
// the block's end both work from it.
struct Block
{
    SIZE_T Size;
    ULONG Tag;
    bool Paged;
    // Taken from g.Generation at allocation. The outstanding counts and tag totals skip blocks of
    // another generation, yet such blocks can still be freed and looked up.
    uint64_t Generation;
};

// Guards all the state below. A std::mutex must not be locked twice by one thread, so code holding
// it must not call the locking functions of this pool.
std::mutex g_poolLock;
std::map<ULONG_PTR, Block> g_blocks; // ordered: lets MDLs find the block holding an address
std::map<ULONG_PTR, ULONG> g_freed;  // recently freed block -> tag, to tell a double free
// Oldest free first. An address that Allocate hands out again leaves g_freed but stays here, so an
// entry may have no match in the map.
std::deque<ULONG_PTR> g_freedOrder;
ULONGLONG g_allocations = 0;
// Countdown to an injected failure, 0 when off. Set to 3, two allocations pass this check, the
// third fails, and the counter is back at 0.
ULONG g_failNth = 0;
std::set<ULONG> g_failTags;

#if defined(__SANITIZE_ADDRESS__)
// With no guard bytes, the guard memset in Allocate and the loop in GuardDamage do nothing.
constexpr size_t kGuardBytes = 0;
#else
constexpr size_t kGuardBytes = 16;
#endif
constexpr UCHAR kGuardFill = 0xFB;

// The first changed guard byte after a block, or -1.
long GuardDamage(const void* P, SIZE_T Size)
{
    // The result counts from the block's end, so Free adds Size to it: damage 0 on a 24-byte block
    // is reported as byte 24.
    const UCHAR* g = (const UCHAR*)P + Size;
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (g[i] != kGuardFill)
            return (long)i;
    return -1;
}

bool IsPagedType(POOL_TYPE t)
{
    // Odd types below 512 are paged: 1 is, 0 and 512 are not.
    return ((int)t & 1) != 0 && (int)t < 512;
}

PVOID Allocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    Context& c = Cur();
    bool paged = IsPagedType(PoolType);
    // Paged memory is allowed up to APC_LEVEL, other memory up to DISPATCH_LEVEL. The else keeps a
    // paged request above both limits from being reported twice.
    if (paged && c.Irql > APC_LEVEL)
        Violation("paged pool allocation (tag %08X) at IRQL %u", Tag, c.Irql);
    else if (c.Irql > DISPATCH_LEVEL)
        Violation("pool allocation at IRQL %u", c.Irql);
    std::lock_guard<std::mutex> lk(g_poolLock);
    // Counted before the failure checks, so requests that end in null are in the total too.
    g_allocations++;
    if (g_failNth)
    {
        if (--g_failNth == 0)
            return nullptr;
    }
    if (g_failTags.count(Tag))
        return nullptr;
    // An empty request still gets a block of its own that can be tracked and freed.
    if (NumberOfBytes == 0)
        NumberOfBytes = 1;
    // The limit of 2^40 bytes also keeps the sum with kGuardBytes below from wrapping round.
    if (NumberOfBytes > ((SIZE_T)1 << 40))
        return nullptr; // more than any pool holds
    // Exactly the size asked for, aligned as the target's pool aligns it: an overrun by one byte lands in
    // AddressSanitizer's red zone, or else in guard bytes checked at the free.
    size_t align = NumberOfBytes >= PAGE_SIZE ? PAGE_SIZE : 16;
    void* p = nullptr;
    if (posix_memalign(&p, align, NumberOfBytes + kGuardBytes) != 0)
        return nullptr;
    memset(p, 0xC5, NumberOfBytes); // pool is not zero-filled
    memset((UCHAR*)p + NumberOfBytes, kGuardFill, kGuardBytes);
    g_blocks[(ULONG_PTR)p] = Block{NumberOfBytes, Tag, paged, g.Generation};
    // The host allocator may return an address freed earlier; erasing it keeps an address from
    // being listed as both live and freed.
    g_freed.erase((ULONG_PTR)p);
    return p;
}

// Looks the block up, then checks IRQL, tag and guard bytes, and releases it last. When Violation
// returns, a wrong IRQL or a damaged guard doesn't stop the release, but a wrong tag does.
void Free(PVOID P, ULONG Tag, bool checkTag)
{
    Context& c = Cur();
    if (P == nullptr)
    {
        Violation("free of a null pool pointer");
        return;
    }
    std::unique_lock<std::mutex> lk(g_poolLock);
    auto it = g_blocks.find((ULONG_PTR)P);
    if (it == g_blocks.end())
    {
        auto f = g_freed.find((ULONG_PTR)P);
        char tag[5];
        if (f != g_freed.end())
        {
            KsimFormatTag(f->second, tag);
            lk.unlock();
            Violation("double free of a pool block (tag '%s')", tag);
        }
        else
        {
            lk.unlock();
            Violation("free of %p, which is no pool block", P);
        }
        return;
    }
    // A copy, because Size and Tag are still needed after the map entry is erased.
    Block b = it->second;
    if (b.Paged && c.Irql > APC_LEVEL)
    {
        lk.unlock();
        Violation("paged pool free at IRQL %u", c.Irql);
        lk.lock();
    }
    else if (c.Irql > DISPATCH_LEVEL)
    {
        lk.unlock();
        Violation("pool free at IRQL %u", c.Irql);
        lk.lock();
    }
    if (checkTag && b.Tag != Tag)
    {
        char want[5], have[5];
        KsimFormatTag(Tag, want);
        KsimFormatTag(b.Tag, have);
        lk.unlock();
        Violation("pool block of tag '%s' freed with tag '%s'", have, want);
        // The block stays allocated and recorded, so it goes on counting as outstanding.
        return;
    }
    long damage = GuardDamage(P, b.Size);
    if (damage >= 0)
    {
        char tag[5];
        KsimFormatTag(b.Tag, tag);
        lk.unlock();
        Violation("pool block of tag '%s' (%zu bytes) written past its end, at byte %zu", tag, (size_t)b.Size,
                  (size_t)b.Size + (size_t)damage);
        lk.lock();
    }
    g_blocks.erase(it);
    g_freed[(ULONG_PTR)P] = b.Tag;
    g_freedOrder.push_back((ULONG_PTR)P);
    // Bounds the memory spent on history: beyond 65536 entries the oldest is dropped, and a second
    // free of that address may then be reported as no pool block.
    if (g_freedOrder.size() > 65536)
    {
        ULONG_PTR old = g_freedOrder.front();
        g_freedOrder.pop_front();
        auto f = g_freed.find(old);
        if (f != g_freed.end())
            g_freed.erase(f);
    }
    // Overwrites the old contents so that a stale read doesn't find plausible data; it must come
    // before free, while the memory is still owned.
    memset(P, 0xDD, b.Size);
    free(P);
}
} // namespace

namespace ksim
{
// Clears the counter and the injected failures but leaves g_blocks alone, so blocks allocated
// earlier can still be freed.
void PoolReset()
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    g_allocations = 0;
    g_failNth = 0;
    g_failTags.clear();
}

// Matches a block's start address only; a pointer into the middle of a paged block gives false.
bool PoolIsPaged(const void* P)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    auto it = g_blocks.find((ULONG_PTR)P);
    return it != g_blocks.end() && it->second.Paged;
}

void* PoolFindBlock(const void* P, size_t* Size)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    // upper_bound finds the first block starting after P, so the one before it is the sole
    // candidate. With blocks at 0x1000 (size 0x20) and 0x2000, 0x1010 leads to the first, while
    // 0x1020 is already past its end and gives null.
    auto it = g_blocks.upper_bound((ULONG_PTR)P);
    if (it == g_blocks.begin())
        return nullptr;
    --it;
    if ((ULONG_PTR)P >= it->first + it->second.Size)
        return nullptr;
    if (Size)
        *Size = it->second.Size;
    return (void*)it->first;
}
} // namespace ksim

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag);
}

extern "C" PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // KsimFormatTag reads the low byte first, so this tag prints as "None".
    return Allocate(PoolType, NumberOfBytes, 'enoN');
}

extern "C" PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag);
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    // Tag 0 means the caller names no tag, which turns the comparison off.
    Free(P, Tag, Tag != 0);
}

extern "C" VOID NTAPI ExFreePool(PVOID P)
{
    Free(P, 0, false);
}

extern "C" VOID KsimFormatTag(ULONG Tag, CHAR Text[5])
{
    for (int i = 0; i < 4; ++i)
    {
        // Lowest byte first: 0x00414243 becomes "CBA.", the zero byte showing as a dot.
        unsigned char ch = (unsigned char)(Tag >> (8 * i));
        Text[i] = (ch >= 32 && ch < 127) ? (char)ch : '.';
    }
    Text[4] = 0;
}

extern "C" ULONG KsimPoolOutstandingBlocks(ULONG Tag)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    ULONG n = 0;
    for (auto& kv : g_blocks)
        if (kv.second.Generation == g.Generation && (Tag == 0 || kv.second.Tag == Tag))
            ++n;
    return n;
}

extern "C" SIZE_T KsimPoolOutstandingBytes(ULONG Tag)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    SIZE_T n = 0;
    for (auto& kv : g_blocks)
        if (kv.second.Generation == g.Generation && (Tag == 0 || kv.second.Tag == Tag))
            n += kv.second.Size;
    return n;
}

// Returns the number of tags found even when Info is null or holds fewer, so a first call can size
// the array. Entries come in ascending numeric tag order.
extern "C" ULONG KsimPoolTags(KSIM_POOL_TAG_INFO* Info, ULONG MaxCount)
{
    std::map<ULONG, KSIM_POOL_TAG_INFO> tags;
    {
        std::lock_guard<std::mutex> lk(g_poolLock);
        for (auto& kv : g_blocks)
        {
            if (kv.second.Generation != g.Generation)
                continue;
            auto& t = tags[kv.second.Tag];
            t.Tag = kv.second.Tag;
            t.Blocks++;
            t.PagedBlocks += kv.second.Paged ? 1 : 0;
            t.Bytes += kv.second.Size;
        }
    }
    ULONG i = 0;
    for (auto& kv : tags)
    {
        if (Info && i < MaxCount)
            Info[i] = kv.second;
        ++i;
    }
    return i;
}

extern "C" ULONGLONG KsimPoolAllocationCount(VOID)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    return g_allocations;
}

std::string KsimPoolReportText()
{
    ULONG n = KsimPoolTags(nullptr, 0);
    std::vector<KSIM_POOL_TAG_INFO> v(n);
    n = KsimPoolTags(v.data(), n);
    std::string out;
    // The lock is free between the two calls, so the second count may exceed the array; both
    // bounds are needed.
    for (ULONG i = 0; i < n && i < v.size(); ++i)
    {
        char tag[5], line[128];
        KsimFormatTag(v[i].Tag, tag);
        snprintf(line, sizeof line, "'%s' (0x%08X) %u block(s) %zu bytes%s\n", tag, v[i].Tag, v[i].Blocks,
                 (size_t)v[i].Bytes, v[i].PagedBlocks ? " (paged)" : "");
        out += line;
    }
    return out;
}

extern "C" SIZE_T KsimPoolLeakReport(PCHAR Buffer, SIZE_T BufferSize)
{
    std::string s = KsimPoolReportText();
    if (Buffer && BufferSize)
    {
        // Leaves room for the terminator: 25 characters into a 10-byte buffer store 9 and a zero.
        // The return value is still 25, which tells the caller that text was cut.
        SIZE_T n = s.size() < BufferSize - 1 ? s.size() : BufferSize - 1;
        memcpy(Buffer, s.data(), n);
        Buffer[n] = 0;
    }
    return s.size();
}

// Replaces any countdown in progress: 1 fails the next allocation, 0 disarms.
extern "C" VOID KsimPoolFailNth(ULONG N)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    g_failNth = N;
}

// Unlike the countdown, a tag keeps failing until it is removed here or by PoolReset.
extern "C" VOID KsimPoolFailTag(ULONG Tag, BOOLEAN Fail)
{
    std::lock_guard<std::mutex> lk(g_poolLock);
    if (Fail)
        g_failTags.insert(Tag);
    else
        g_failTags.erase(Tag);
}
