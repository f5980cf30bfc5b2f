/*
 * Appends named entries to a launcher image in a form that can be read backwards from its end,
 * with a magic as the last bytes. AppendPayloadChain makes all its checks before it appends
 * anything, so input that it rejects leaves the image unchanged.
 */
#include "ChainWriter.h"

#include "PayloadChain.h"

void AppendU32(std::vector<uint8_t>& out, uint32_t uValue)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(uValue >> (8 * i)));
}

// Each length follows what it measures, so a reader coming from the end meets it first. Ten bytes
// named "a.txt" take 10 + 4 + 5 + 4 = 23 bytes.
void AppendEntry(std::vector<uint8_t>& out, const std::string& strName, const std::vector<uint8_t>& data)
{
    out.insert(out.end(), data.begin(), data.end());
    AppendU32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), strName.begin(), strName.end());
    AppendU32(out, static_cast<uint32_t>(strName.size()));
}

void AppendPayloadChain(std::vector<uint8_t>& image, const PAYLOAD_ITEM& ini,
                        const std::vector<PAYLOAD_ITEM>& entries)
{
    auto check = [](const PAYLOAD_ITEM& item) {
        if (!IsSafeEntryName(item.strName))
            throw CChainError("entry name \"" + item.strName + "\" is not a plain file name");
        if (item.data.size() > UINT32_MAX)
            throw CChainError("entry \"" + item.strName + "\" is larger than 4 GiB");
    };
    check(ini);
    uint64_t uTotal = 0;
    for (const PAYLOAD_ITEM& e : entries)
        check(e);
    // Summed in 64 bits so that it can't wrap before the test. Names, length fields and the ini
    // data aren't counted.
    for (const PAYLOAD_ITEM& e : entries)
        uTotal += e.data.size();
    if (uTotal > UINT32_MAX)
        throw CChainError("the entries add up to more than 4 GiB");
    if (image.size() >= kPayloadMagicLength)
    {
        CPayloadReader reader(image.data(), image.size());
        if (reader.ReadMagic() == PayloadResult::Ok)
            throw CChainError("the launcher already carries a payload");
    }

    // Written in reverse so that a backward reader meets the entries in their given order, after
    // the ini and the total.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        AppendEntry(image, it->strName, it->data);
    AppendU32(image, static_cast<uint32_t>(uTotal));
    AppendEntry(image, ini.strName, ini.data);
    image.insert(image.end(), kPayloadMagic, kPayloadMagic + kPayloadMagicLength);
}
