// The backward walk of the payload chain, the entry-name check and the packer that writes chains.
#include <gtest/gtest.h>

#include <optional>

#include "ChainWriter.h"
#include "PayloadChain.h"
#include "PayloadTestSupport.h"

using namespace payloadtest;

namespace
{
// Only AppendRaw gives this value a meaning, and only for nameLength. The marker is needed because
// the true number depends on the bytes already written when the name goes out. A dataLength with
// this value would be written as it stands.
constexpr uint32_t kOnePastStart = 0xFFFFFFFE; // marker: a name length one byte more than what lies before

// One entry as it goes into the file, with length fields that can be made to lie. An unset length
// means the true size of the string, so a plain {name, data} pair gives a well-formed entry.
struct RawEntry
{
    std::string strName;
    std::string strData;
    std::optional<uint32_t> nameLength = {};
    std::optional<uint32_t> dataLength = {};
};

// Everything Build needs for one file. The defaults make a valid file without entries, so a case
// changes just the part it wants to break. An unset total means the sum of the true data sizes.
struct ChainSpec
{
    std::string strImage = "MZ";
    std::vector<RawEntry> entries; // in file order
    std::optional<uint32_t> total;
    RawEntry ini{"HvCust.dll", "[DEVICE]\r\nPID=14\r\n"};
    std::string strMagic = "LARKVOICE";
};

// Writes data, data length, name, name length. Each length follows the bytes it measures, since
// the reader starts at the end of the file and has to meet the length first.
void AppendRaw(std::vector<uint8_t>& out, const RawEntry& entry)
{
    out.insert(out.end(), entry.strData.begin(), entry.strData.end());
    AppendU32(out, entry.dataLength.value_or(static_cast<uint32_t>(entry.strData.size())));
    out.insert(out.end(), entry.strName.begin(), entry.strName.end());
    uint32_t uNameLength = entry.nameLength.value_or(static_cast<uint32_t>(entry.strName.size()));
    // At this point the buffer ends with the name, so size() + 1 is one byte more than lies before
    // the length field. With 36 bytes written the field becomes 37. Resolving the marker before
    // the name was appended would give a length that still fits.
    if (uNameLength == kOnePastStart)
        uNameLength = static_cast<uint32_t>(out.size() + 1);
    AppendU32(out, uNameLength);
}

// Lays out the file as image, entries, total, INI entry, magic. It writes the bytes itself and not
// through AppendPayloadChain, so that a case can hold lengths and totals that contradict the data.
std::vector<uint8_t> Build(const ChainSpec& spec)
{
    std::vector<uint8_t> out(spec.strImage.begin(), spec.strImage.end());
    uint32_t uSum = 0;
    for (const RawEntry& entry : spec.entries)
    {
        AppendRaw(out, entry);
        // Adds the true data size, not an overridden dataLength, so a false length also disagrees
        // with the total unless the case sets the total too. The INI entry is not part of the sum.
        uSum += static_cast<uint32_t>(entry.strData.size());
    }
    AppendU32(out, spec.total.value_or(uSum));
    AppendRaw(out, spec.ini);
    out.insert(out.end(), spec.strMagic.begin(), spec.strMagic.end());
    return out;
}

// The outcome of one walk, held in copies so that it can outlive the file buffer. An ini without a
// value means the INI entry was not read, which differs from an INI entry with an empty name.
struct Walk
{
    PayloadResult stop = PayloadResult::Ok;
    std::optional<std::string> ini;
    std::vector<std::string> names; // in read order
};

// Runs the reader in its required order: magic, INI entry, total, then entries until a result
// other than Ok. That last result is kept in stop, so a complete walk ends with End and not Ok.
// The checks are EXPECT because the ASSERT macros need a function that returns void.
Walk WalkChain(const std::vector<uint8_t>& file)
{
    Walk walk;
    CPayloadReader reader(file.data(), file.size());
    PAYLOAD_ENTRY entry;
    // Entry data points into the caller's buffer, so both ends of the range are compared with it.
    // The end may equal the buffer's end, and an entry without data passes as well.
    auto inside = [&](const PAYLOAD_ENTRY& e) {
        return e.pData >= file.data() && e.pData + e.uSize <= file.data() + file.size();
    };
    if ((walk.stop = reader.ReadMagic()) != PayloadResult::Ok)
        return walk;
    if ((walk.stop = reader.ReadIniEntry(entry)) != PayloadResult::Ok)
        return walk;
    EXPECT_TRUE(inside(entry));
    walk.ini = entry.strName;
    if ((walk.stop = reader.ReadTotal()) != PayloadResult::Ok)
        return walk;
    while ((walk.stop = reader.ReadNextEntry(entry)) == PayloadResult::Ok)
    {
        EXPECT_TRUE(inside(entry));
        walk.names.push_back(entry.strName);
    }
    return walk;
}

// Listed in file order, the reverse of kReadOrder. The data sizes are 13, 11, 9 and 7 bytes, which
// gives a total of 40. The numbers in WalkTable depend on these sizes and on the indexes:
// entries[3] is read first and entries[0] last.
std::vector<RawEntry> PackageEntries()
{
    return {{"_SetupPackage.dat", "setup program"},
            {"HvAp.dat", "application"},
            {"driver.zip", "PK driver"},
            {"Ringtone.zip", "PK ring"}};
}

const std::vector<std::string> kReadOrder = {"Ringtone.zip", "driver.zip", "HvAp.dat", "_SetupPackage.dat"};

struct WalkCase
{
    const char* szName;
    ChainSpec spec;
    PayloadResult stop;
    std::optional<std::string> ini;
    std::vector<std::string> names;
};

// Starts from the four package entries and lets the case alter them. The change runs before Build
// works out sizes and sum, so altered data gets matching lengths unless the case overrides them.
ChainSpec With(std::function<void(ChainSpec&)> change)
{
    ChainSpec spec;
    spec.entries = PackageEntries();
    change(spec);
    return spec;
}
} // namespace

// Each case breaks one rule and states the result, the INI name and the entries read before the
// stop. A total of 16 ends the walk after 7 + 9 bytes, although two entries are left. A total of
// 1000 still has 960 open after the last entry, so the walk runs into the two image bytes and
// stops with OutOfBounds.
TEST(PayloadChain, WalkTable)
{
    const std::string kIni = "HvCust.dll";
    const WalkCase cases[] = {
        {"good chain", With([](ChainSpec&) {}), PayloadResult::End, kIni, kReadOrder},
        {"magic in lower case", With([](ChainSpec& s) { s.strMagic = "larkvoice"; }), PayloadResult::End,
         kIni, kReadOrder},
        {"magic in mixed case", With([](ChainSpec& s) { s.strMagic = "LarkVoice"; }), PayloadResult::End,
         kIni, kReadOrder},
        {"wrong magic",
         With([](ChainSpec& s) { s.strMagic = "LARKVOICF"; }),
         PayloadResult::BadMagic,
         {},
         {}},
        {"no entries", With([](ChainSpec& s) { s.entries.clear(); }), PayloadResult::End, kIni, {}},
        {"total 0", With([](ChainSpec& s) { s.total = 0; }), PayloadResult::End, kIni, {}},
        {"total below the first data length",
         With([](ChainSpec& s) { s.total = 3; }),
         PayloadResult::OverTotal,
         kIni,
         {}},
        {"total ends the walk early",
         With([](ChainSpec& s) { s.total = 7 + 9; }),
         PayloadResult::End,
         kIni,
         {"Ringtone.zip", "driver.zip"}},
        {"total above the sum reaches the image", With([](ChainSpec& s) { s.total = 1000; }),
         PayloadResult::OutOfBounds, kIni, kReadOrder},
        {"total 0xFFFFFFFF", With([](ChainSpec& s) { s.total = 0xFFFFFFFF; }), PayloadResult::OutOfBounds,
         kIni, kReadOrder},
        {"INI name length 0xFFFFFFFF",
         With([](ChainSpec& s) { s.ini.nameLength = 0xFFFFFFFF; }),
         PayloadResult::OutOfBounds,
         {},
         {}},
        {"INI data length 0xFFFFFFFF",
         With([](ChainSpec& s) { s.ini.dataLength = 0xFFFFFFFF; }),
         PayloadResult::OutOfBounds,
         {},
         {}},
        {"INI name length past the start",
         With([](ChainSpec& s) { s.ini.nameLength = kOnePastStart; }),
         PayloadResult::OutOfBounds,
         {},
         {}},
        {"entry data length 0xFFFFFFFF",
         With([](ChainSpec& s) { s.entries[3].dataLength = 0xFFFFFFFF; }),
         PayloadResult::OverTotal,
         kIni,
         {}},
        {"entry data length 0xFFFFFFFF within a total of 0xFFFFFFFF",
         With([](ChainSpec& s) {
             // Entry 3 is the first one read. With the normal total of 40 this length gives
             // OverTotal, as in the case above; raising the total to the same value lets it
             // through that check, so the bounds check has to catch it.
             s.entries[3].dataLength = 0xFFFFFFFF;
             s.total = 0xFFFFFFFF;
         }),
         PayloadResult::OutOfBounds,
         kIni,
         {}},
        {"entry name length 0xFFFFFFFF",
         With([](ChainSpec& s) { s.entries[2].nameLength = 0xFFFFFFFF; }),
         PayloadResult::OutOfBounds,
         kIni,
         {"Ringtone.zip"}},
        {"entry name length past the start",
         With([](ChainSpec& s) { s.entries[0].nameLength = kOnePastStart; }),
         PayloadResult::OutOfBounds,
         kIni,
         {"Ringtone.zip", "driver.zip", "HvAp.dat"}},
        {"entry data length past the start",
         With([](ChainSpec& s) {
             // Without the image, nothing but the entry's own 13 data bytes lies before its length
             // field. With "MZ" in front, a length of 14 would still fit in the buffer.
             s.strImage.clear();
             s.entries[0].dataLength = 14; // one more than the data before it
             // Uses the false 14 in the sum, so that exactly 14 remain when this entry is reached.
             // The normal 40 would leave 13 and the result would be OverTotal.
             s.total = 14 + 11 + 9 + 7;
         }),
         PayloadResult::OutOfBounds,
         kIni,
         {"Ringtone.zip", "driver.zip", "HvAp.dat"}},
        {"empty names are read, not trusted",
         With([](ChainSpec& s) {
             // The expected INI name is an empty string and not a missing value: the reader
             // delivers the entry, and judging the name is left to IsSafeEntryName.
             s.ini.strName.clear();
             s.entries[3].strName.clear();
         }),
         PayloadResult::End,
         std::string(),
         {"", "driver.zip", "HvAp.dat", "_SetupPackage.dat"}},
        {"empty data", With([](ChainSpec& s) { s.entries[1].strData.clear(); }), PayloadResult::End, kIni,
         kReadOrder},
    };
    for (const WalkCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        Walk walk = WalkChain(Build(c.spec));
        EXPECT_EQ(walk.stop, c.stop);
        EXPECT_EQ(walk.ini, c.ini);
        EXPECT_EQ(walk.names, c.names);
    }
}

// The first three inputs are shorter than the nine-byte magic. The last is the magic alone, so
// ReadMagic succeeds and the INI entry is the first step to find no bytes.
TEST(PayloadChain, FilesTooShortForTheMagic)
{
    for (std::string strFile : {"", "LARK", "ARKVOICE", "LARKVOICE"})
    {
        SCOPED_TRACE(strFile);
        Walk walk = WalkChain(Bytes(strFile));
        EXPECT_EQ(walk.stop, strFile == "LARKVOICE" ? PayloadResult::OutOfBounds : PayloadResult::BadMagic);
    }
}

// Removes 1, 2, 3 and so on bytes from the front, then from the end, and checks each time that the
// walk stops with the right result and has delivered just the entries that are still whole.
TEST(PayloadChain, ChainCutAtEveryByte)
{
    ChainSpec spec;
    // Makes the chain begin at offset 0, so the starts below are also cut positions. With an image
    // in front, the first cuts would remove only image bytes and the walk would still reach End.
    spec.strImage.clear();
    spec.entries = PackageEntries();
    const std::vector<uint8_t> chain = Build(spec);
    // Where each entry starts, in file order.
    std::vector<std::size_t> starts;
    std::size_t uOffset = 0;
    for (const RawEntry& e : spec.entries)
    {
        starts.push_back(uOffset);
        // The two 4s are the length fields. The starts come out as 0, 38, 65 and 92, and the
        // entries end at 119.
        uOffset += e.strData.size() + 4 + e.strName.size() + 4;
    }
    const std::size_t uEntriesEnd = uOffset;

    for (std::size_t uCut = 1; uCut < chain.size(); ++uCut)
    {
        SCOPED_TRACE("front cut " + std::to_string(uCut));
        // The launcher image and the first bytes of the chain are gone: the walk must stop inside the buffer.
        Walk walk =
            WalkChain(std::vector<uint8_t>(chain.begin() + static_cast<std::ptrdiff_t>(uCut), chain.end()));
        // The cut has reached into the magic itself. A cut that leaves exactly the magic still
        // passes ReadMagic and belongs to the OutOfBounds branch below.
        if (uCut > chain.size() - kPayloadMagicLength)
        {
            EXPECT_EQ(walk.stop, PayloadResult::BadMagic);
            continue;
        }
        EXPECT_EQ(walk.stop, PayloadResult::OutOfBounds);
        std::vector<std::string> expected;
        if (uCut <= uEntriesEnd)
        {
            // Counts down because the walk meets the last entry first. An entry survives if it
            // starts at or after the cut: a cut of 40 keeps those at 92 and 65, so Ringtone.zip
            // and driver.zip are expected, in that order.
            for (std::size_t i = spec.entries.size(); i-- > 0;)
            {
                if (starts[i] >= uCut)
                    expected.push_back(spec.entries[i].strName);
            }
        }
        EXPECT_EQ(walk.names, expected);
    }
    for (std::size_t uCut = 1; uCut < chain.size(); ++uCut)
    {
        SCOPED_TRACE("tail cut " + std::to_string(uCut));
        Walk walk =
            WalkChain(std::vector<uint8_t>(chain.begin(), chain.end() - static_cast<std::ptrdiff_t>(uCut)));
        // Any cut at the end takes at least the last byte of the magic, and no earlier part of
        // this chain spells it, so the first step must fail.
        EXPECT_EQ(walk.stop, PayloadResult::BadMagic);
    }
}

// The file itself is valid, so the order of calls is the only reason to refuse. The second call
// returns End: after a refused step the reader delivers no entries.
TEST(PayloadChain, StepsOutOfOrderAreRefused)
{
    std::vector<uint8_t> file = Build(With([](ChainSpec&) {}));
    CPayloadReader reader(file.data(), file.size());
    PAYLOAD_ENTRY entry;
    EXPECT_EQ(reader.ReadNextEntry(entry), PayloadResult::OutOfOrder);
    EXPECT_EQ(reader.ReadNextEntry(entry), PayloadResult::End);
}

// Leading dots are allowed, as in "..a", but "." and ".." alone and a trailing dot or space are
// not. Device names are refused in either case and also with an extension.
TEST(PayloadChain, EntryNames)
{
    for (const char* szName : {"HvCust.dll", "_SetupPackage.dat", "x.ICO", "driver.zip", "..a", ".profile"})
        EXPECT_TRUE(IsSafeEntryName(szName)) << szName;
    // The name with the control character is split into two literals because a hex escape takes
    // every hex digit that follows: in one literal, \x01b would be the single character 0x1B.
    for (const char* szName : {"",
                               ".",
                               "..",
                               "../x",
                               "..\\x",
                               "a/b",
                               "a\\b",
                               "\\x",
                               "/x",
                               "C:x",
                               "C:\\x",
                               "x:stream",
                               "CON",
                               "con.txt",
                               "NUL",
                               "COM1",
                               "LPT9.dat",
                               "x ",
                               "x.",
                               "a\x01"
                               "b",
                               "a|b",
                               "a?b",
                               "a*b",
                               "<a>",
                               "a\"b"})
        EXPECT_FALSE(IsSafeEntryName(szName)) << szName;
    // The limit is 255 characters, checked from both sides.
    EXPECT_TRUE(IsSafeEntryName(std::string(255, 'a')));
    EXPECT_FALSE(IsSafeEntryName(std::string(256, 'a')));
    // The explicit length keeps the zero byte inside the string. Built from the bare literal, the
    // name would end at the zero and be the valid "a".
    EXPECT_FALSE(IsSafeEntryName(std::string("a\0b", 3)));
}

// Round trip through AppendPayloadChain and the reader. The packer takes entries in read order, so
// the loop below compares them in the order given, while in the file they lie the other way round.
TEST(Packer, WritesWhatTheReaderReads)
{
    std::vector<uint8_t> image = Bytes("MZ launcher image");
    PAYLOAD_ITEM ini{"HvCust.dll", Bytes("[DEVICE]\r\nPID=14\r\n")};
    std::vector<PAYLOAD_ITEM> entries = {{"Ringtone.zip", Bytes("ring")},
                                         {"driver.zip", Bytes("driver")},
                                         {"HvAp.dat", {}},
                                         {"_SetupPackage.dat", Bytes("setup")}};
    std::vector<uint8_t> file = image;
    AppendPayloadChain(file, ini, entries);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));

    CPayloadReader reader(file.data(), file.size());
    PAYLOAD_ENTRY entry;
    ASSERT_EQ(reader.ReadMagic(), PayloadResult::Ok);
    ASSERT_EQ(reader.ReadIniEntry(entry), PayloadResult::Ok);
    EXPECT_EQ(entry.strName, ini.strName);
    EXPECT_EQ(std::vector<uint8_t>(entry.pData, entry.pData + entry.uSize), ini.data);
    ASSERT_EQ(reader.ReadTotal(), PayloadResult::Ok);
    // Read before the first entry, this is the whole total of 15. The INI data is not counted.
    EXPECT_EQ(reader.GetRemainingTotal(), 4u + 6u + 0u + 5u);
    for (const PAYLOAD_ITEM& expected : entries)
    {
        ASSERT_EQ(reader.ReadNextEntry(entry), PayloadResult::Ok);
        EXPECT_EQ(entry.strName, expected.strName);
        EXPECT_EQ(std::vector<uint8_t>(entry.pData, entry.pData + entry.uSize), expected.data);
    }
    EXPECT_EQ(reader.ReadNextEntry(entry), PayloadResult::End);
    // The position moves towards the start of the file, so after the last entry it equals the size
    // of the image: the chain is used up and no image byte was touched.
    EXPECT_EQ(reader.GetPosition(), image.size());

    EXPECT_THROW(AppendPayloadChain(file, ini, entries), CChainError) << "already packed";
    std::vector<uint8_t> other = image;
    EXPECT_THROW(AppendPayloadChain(other, ini, {{"..\\evil.exe", Bytes("x")}}), CChainError);
    EXPECT_THROW(AppendPayloadChain(other, PAYLOAD_ITEM{"", Bytes("x")}, {}), CChainError);
    // Both refused calls must leave the buffer as it was, with no half-written chain behind the
    // image.
    EXPECT_EQ(other, image);
}

// Runs the built tool and compares its output byte for byte with what AppendPayloadChain makes in
// this process. The arguments are launcher, output, INI file, then the entries in read order.
TEST(Packer, CommandLineToolAppendsTheChain)
{
    ScratchFolder scratch("packer");
    const fs::path& dir = scratch.Path();
    WriteBytes(dir / "launcher.exe", Bytes("MZ launcher"));
    WriteBytes(dir / "package.ini", Bytes("[DEVICE]\r\nVID=1234\r\n"));
    WriteBytes(dir / "Ringtone.zip", Bytes("ring"));
    WriteBytes(dir / "setup.exe", Bytes("setup"));
    // HV_BINARY_DIR has to be defined as a string literal, since it is joined with the next
    // literal at compile time.
    std::string strTool = HV_BINARY_DIR "/tools/packer/hvpacker";
    std::string strDir = dir.string();
    // A plain path is stored under its file name, while name=path stores the file under another
    // name. The INI file goes in as HvCust.dll whatever it is called on disk.
    int iResult = RunCommand("'" + strTool + "' '" + strDir + "/launcher.exe' '" + strDir + "/packed.exe' '" +
                             strDir + "/package.ini' '" + strDir +
                             "/Ringtone.zip' '_SetupPackage.dat=" + strDir + "/setup.exe'");
    ASSERT_EQ(iResult, 0);

    std::vector<uint8_t> expected = Bytes("MZ launcher");
    AppendPayloadChain(expected, {"HvCust.dll", Bytes("[DEVICE]\r\nVID=1234\r\n")},
                       {{"Ringtone.zip", Bytes("ring")}, {"_SetupPackage.dat", Bytes("setup")}});
    EXPECT_EQ(ReadBytes(dir / "packed.exe"), expected);
    EXPECT_NE(fs::status(dir / "packed.exe").permissions() & fs::perms::owner_exec, fs::perms::none);

    // An unsafe name or a missing file fails without writing the output.
    EXPECT_NE(RunCommand("'" + strTool + "' '" + strDir + "/launcher.exe' '" + strDir + "/bad.exe' '" +
                         strDir + "/package.ini' '../x=" + strDir + "/setup.exe' 2>/dev/null"),
              0);
    EXPECT_NE(RunCommand("'" + strTool + "' '" + strDir + "/launcher.exe' '" + strDir + "/bad.exe' '" +
                         strDir + "/missing.ini' 2>/dev/null"),
              0);
    EXPECT_FALSE(fs::exists(dir / "bad.exe"));
    // The failed runs must not leave a partial output under the .part name either.
    EXPECT_FALSE(fs::exists(dir / "bad.exe.part"));
}
