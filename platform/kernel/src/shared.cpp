// Second views of memory for user-mode mappings: the pages behind a range are moved onto a shared memory file
// (contents kept), and the file is mapped once more below 4 GiB, as a 32-bit process would see it.
#include "internal.h"

#include <sys/mman.h>
#include <unistd.h>

using namespace ksim;

namespace
{
struct Backing
{
    int Fd;
    size_t Length;
};
std::mutex g_viewLock;
std::map<ULONG_PTR, Backing> g_backings;                   // page-aligned start -> shared file
std::map<ULONG_PTR, std::pair<ULONG_PTR, size_t>> g_views; // user view -> (start, length)

// The whole pages move, the block's neighbours in its first and last page with it: a copy that
// AddressSanitizer does not check, since those bytes are not the block's (exact-size pool blocks end
// mid-page in a red zone).
__attribute__((no_sanitize_address)) void CopyPages(void* To, const void* From, size_t Length)
{
    auto* d = static_cast<volatile uint64_t*>(To);
    auto* s = static_cast<const volatile uint64_t*>(From);
    for (size_t i = 0; i < Length / sizeof(uint64_t); ++i)
        d[i] = s[i];
}
} // namespace

PVOID KsimMapUserView(PVOID Va, ULONG Length)
{
    if (Length == 0)
        return nullptr;
    ULONG_PTR start = (ULONG_PTR)Va & ~(ULONG_PTR)(PAGE_SIZE - 1);
    ULONG_PTR end = ((ULONG_PTR)Va + Length + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1);
    size_t len = end - start;
    std::lock_guard<std::mutex> lk(g_viewLock);
    auto it = g_backings.find(start);
    int fd;
    if (it != g_backings.end())
    {
        if (it->second.Length < len)
        {
            Violation("user mapping overlaps an earlier mapping of a different size");
            return nullptr;
        }
        fd = it->second.Fd;
        len = it->second.Length;
    }
    else
    {
        fd = memfd_create("ksim-view", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, (off_t)len) != 0)
            return nullptr;
        void* tmp = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (tmp == MAP_FAILED)
        {
            close(fd);
            return nullptr;
        }
        CopyPages(tmp, (const void*)start, len);
        void* fixed = mmap((void*)start, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        munmap(tmp, len);
        if (fixed == MAP_FAILED)
        {
            close(fd);
            return nullptr;
        }
        g_backings[start] = Backing{fd, len};
    }
    void* view = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_32BIT, fd, 0);
    if (view == MAP_FAILED)
        return nullptr;
    g_views[(ULONG_PTR)view] = {start, len};
    return (PCHAR)view + ((ULONG_PTR)Va - start);
}

void KsimUnmapUserView(PVOID UserVa)
{
    ULONG_PTR base = (ULONG_PTR)UserVa & ~(ULONG_PTR)(PAGE_SIZE - 1);
    std::lock_guard<std::mutex> lk(g_viewLock);
    auto it = g_views.find(base);
    if (it == g_views.end())
        return;
    munmap((void*)base, it->second.second);
    g_views.erase(it);
}
