// Property requests through the automation tables of both filters, their nodes and the render pin, and
// device-control requests as user mode sends them, while a render stream is open: any set, id, verb,
// instance and value size the tables name. Handlers answer or refuse, and nothing is left behind.
//
// Input: a byte choosing the handset, then requests: {kind, ...}; see Request below.
#include "DriverRun.h"
#include "Profiles.h"

#include <pcsim.h>

namespace
{
struct ITEM
{
    const char* pszFilter;
    ULONG ulNode; // KSFILTER_NODE for the filter's and the pins' own items
    const PCPROPERTY_ITEM* pItem;
};

void AddTable(std::vector<ITEM>& items, const char* pszFilter, ULONG ulNode, const PCAUTOMATION_TABLE* pTable)
{
    if (!pTable || !pTable->Properties)
        return;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(pTable->Properties);
    for (ULONG i = 0; i < pTable->PropertyCount; i++)
        items.push_back(
            {pszFilter, ulNode, reinterpret_cast<const PCPROPERTY_ITEM*>(p + i * pTable->PropertyItemSize)});
}

std::vector<ITEM> Items(PDEVICE_OBJECT pFdo)
{
    std::vector<ITEM> items;
    for (const char* pszFilter : {"AA_Wave", "AA_Topology"})
    {
        const PCFILTER_DESCRIPTOR* pFilter = pcsim::FilterDescriptor(pFdo, pszFilter);
        if (!pFilter)
            continue;
        AddTable(items, pszFilter, KSFILTER_NODE, pFilter->AutomationTable);
        const UCHAR* pPins = reinterpret_cast<const UCHAR*>(pFilter->Pins);
        for (ULONG i = 0; i < pFilter->PinCount; i++)
            AddTable(
                items, pszFilter, KSFILTER_NODE,
                reinterpret_cast<const PCPIN_DESCRIPTOR*>(pPins + i * pFilter->PinSize)->AutomationTable);
        const UCHAR* pNodes = reinterpret_cast<const UCHAR*>(pFilter->Nodes);
        for (ULONG i = 0; i < pFilter->NodeCount; i++)
            AddTable(
                items, pszFilter, i,
                reinterpret_cast<const PCNODE_DESCRIPTOR*>(pNodes + i * pFilter->NodeSize)->AutomationTable);
    }
    return items;
}

const ULONG kVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};
const ULONG kCodes[] = {0x222040, 0x222044, 0x222080, 0x222084};

// {0-2: property} filter item index (u16), flags (verb in bits 0-1, the pin's request in bit 2), instance
// length and bytes, value size (u16) and bytes; {3: device control} code choice (u8, past the four codes a
// u32 follows), input length (u16) and bytes, output size (u16).
void Request(CFuzzInput& in, PDEVICE_OBJECT pFdo, const std::vector<ITEM>& items, pcsim::Pin* pPin)
{
    const uint8_t uKind = in.U8() % 4;
    if (uKind < 3)
    {
        if (items.empty())
            return;
        const ITEM& item = items[in.U16() % items.size()];
        const uint8_t uFlags = in.U8();
        const std::vector<uint8_t> instance = in.Bytes(in.U8() % 65);
        std::vector<uint8_t> value(in.U16() % 1025);
        const std::vector<uint8_t> given = in.Bytes(value.size());
        std::copy(given.begin(), given.end(), value.begin());
        ULONG cbReturned = 0;
        pcsim::Property(pFdo, item.pszFilter, (uFlags & 4) ? pPin : nullptr, *item.pItem->Set, item.pItem->Id,
                        kVerbs[(uFlags & 3) % 3], item.ulNode, instance.empty() ? nullptr : instance.data(),
                        ULONG(instance.size()), value.empty() ? nullptr : value.data(), ULONG(value.size()),
                        &cbReturned);
        return;
    }
    const uint8_t uCode = in.U8();
    const ULONG ulCode = uCode < 4 * 60 ? kCodes[uCode % 4] : in.U32();
    const std::vector<uint8_t> input = in.Bytes(in.U16() % 1025);
    std::vector<uint8_t> output(in.U16() % 16385);
    pcsim::DeviceControlResult result =
        pcsim::DeviceControl(pFdo, ulCode, input.empty() ? nullptr : input.data(), ULONG(input.size()),
                             output.empty() ? nullptr : output.data(), ULONG(output.size()));
    HV_FUZZ_CHECK(result.Information <= output.size(), "device control 0x%x reported %zu of %zu bytes",
                  unsigned(ulCode), size_t(result.Information), output.size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > 8192)
        return 0;
    CFuzzInput in(pData, uSize);
    const hvsim::HandsetProfile profile = FuzzProfile(in.U8());
    DRIVER_RUN run;
    run.bStream = false;
    run.whileStarted = [&](PDEVICE_OBJECT pFdo) {
        const std::vector<ITEM> items = Items(pFdo);
        RunShortStream(pFdo, 2, 48000, [&](void* pPin) {
            for (int i = 0; i < 64 && !in.Empty(); i++)
                Request(in, pFdo, items, static_cast<pcsim::Pin*>(pPin));
        });
        // What is left runs with no stream open.
        for (int i = 0; i < 64 && !in.Empty(); i++)
            Request(in, pFdo, items, nullptr);
    };
    RunDriver(profile, run);
    return 0;
}
