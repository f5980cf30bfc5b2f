// The topology descriptor for every input's switch combinations and for seeded random switch sets: every
// connection's ends exist, every input with a mix or record path reaches the speaker (through the SUM) or the
// MUX and one without stays unconnected, every node is fed and feeds something, and no node input is fed
// twice.
#include "TopologyDescriptor.h"

#include <gtest/gtest.h>
#include <ksim.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

std::string Describe(const TOPOLOGY_SWITCHES& s)
{
    char b[96];
    std::snprintf(b, sizeof b, "lines 0x%05lx nodes 0x%04lx HC %d", (unsigned long)s.ulLines,
                  (unsigned long)s.ulNodes, int(s.bHasCapture));
    return b;
}

struct Graph
{
    FILTER_TABLES tables = {};
    TOPOLOGY_LAYOUT layout = {};
    const PCFILTER_DESCRIPTOR& d() const { return *tables.pDescriptor; }
    ~Graph() { CMainMiniport::FreeFilterTables(&tables); }

    ULONG NodeOfType(ULONG type) const
    {
        for (ULONG i = 0; i < layout.ulNodes; i++)
            if (layout.apNodeRows[i]->Type == type)
                return i;
        return ULONG(-1);
    }
    ULONG PinOfKind(ULONG kind) const
    {
        for (ULONG i = 0; i < tables.ulPinCount; i++)
            if (tables.pPinList[i].ulKind == kind)
                return i;
        return ULONG(-1);
    }
};

// An input pin exists on its line switch alone; it leads somewhere when its mix path exists (its node switch;
// PC beep always) or, with capture, its record path.
bool PinHasPath(ULONG kind, const TOPOLOGY_SWITCHES& s)
{
    if (kind == 0 || kind == 5 || kind == 12)
        return true;
    if (s.bHasCapture)
        return true;
    const struct
    {
        ULONG kind, mix;
    } kMix[] = {{1, 0}, {2, 1}, {3, 3}, {4, 2}, {6, 4}, {10, 5}};
    for (const auto& m : kMix)
        if (m.kind == kind)
            return (s.ulNodes >> m.mix) & 1;
    return false; // stereo mix, mono mix and S/PDIF in are recorded only
}

// The checks that hold for every switch set.
void CheckGraph(const TOPOLOGY_SWITCHES& s)
{
    SCOPED_TRACE(Describe(s));
    Graph g;
    ASSERT_EQ(BuildTopologyTables(s, &g.tables, &g.layout), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR& d = g.d();
    ASSERT_LE(d.PinCount, ULONG(TOPOLOGY_MAX_PINS));
    ASSERT_LE(d.NodeCount, ULONG(TOPOLOGY_MAX_NODES));
    ASSERT_LE(d.ConnectionCount, ULONG(TOPOLOGY_MAX_CONNECTIONS));
    const ULONG sum = g.NodeOfType(CONTROL_SUM), mux = g.NodeOfType(CONTROL_RECORD_SELECT);
    ASSERT_NE(sum, ULONG(-1));
    EXPECT_EQ(mux != ULONG(-1), bool(s.bHasCapture));
    EXPECT_EQ(g.PinOfKind(14) != ULONG(-1), bool(s.bHasCapture));

    std::vector<int> fedInputs(d.NodeCount, 0), outputs(d.NodeCount, 0);
    std::set<std::pair<ULONG, ULONG>> multiInputs;
    std::vector<std::vector<ULONG>> next(d.NodeCount + d.PinCount); // nodes, then pins
    auto Vertex = [&](ULONG node, ULONG pin) { return node == PCFILTER_NODE ? d.NodeCount + pin : node; };
    for (ULONG i = 0; i < d.ConnectionCount; i++)
    {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        if (c.FromNode == PCFILTER_NODE)
        {
            ASSERT_LT(c.FromNodePin, d.PinCount) << "connection " << i;
            EXPECT_EQ(d.Pins[c.FromNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN)
                << "connection " << i;
        }
        else
        {
            ASSERT_LT(c.FromNode, d.NodeCount) << "connection " << i;
            EXPECT_EQ(c.FromNodePin, 0u);
            outputs[c.FromNode]++;
        }
        if (c.ToNode == PCFILTER_NODE)
        {
            ASSERT_LT(c.ToNodePin, d.PinCount) << "connection " << i;
            EXPECT_EQ(d.Pins[c.ToNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT) << "connection " << i;
        }
        else
        {
            ASSERT_LT(c.ToNode, d.NodeCount) << "connection " << i;
            if (c.ToNode == sum || c.ToNode == mux)
            {
                EXPECT_TRUE(c.ToNodePin >= 1 && c.ToNodePin <= 11) << "connection " << i;
                EXPECT_TRUE(multiInputs.insert({c.ToNode, c.ToNodePin}).second)
                    << "SUM/MUX input " << c.ToNodePin << " fed twice";
            }
            else
            {
                EXPECT_EQ(c.ToNodePin, 1u);
                fedInputs[c.ToNode]++;
            }
        }
        next[Vertex(c.FromNode, c.FromNodePin)].push_back(Vertex(c.ToNode, c.ToNodePin));
    }
    for (ULONG n = 0; n < d.NodeCount; n++)
    {
        const ULONG type = g.layout.apNodeRows[n]->Type;
        if (n != sum && n != mux)
        {
            EXPECT_EQ(fedInputs[n], 1) << "node " << n << " (type " << type << ") inputs";
        }
        // The microphone's select and boost switches exist on their own switches. The select switch leads
        // into the boost switch or the mix path, not the record path (which taps the boost switch, else the
        // pin); the boost switch leads into the mix or the record path.
        const bool mixed = (s.ulNodes >> 2) & 1, boosted = (s.ulNodes >> 6) & 1;
        const bool feeds = type == CONTROL_MIC_SELECT  ? mixed || boosted
                           : type == CONTROL_MIC_BOOST ? mixed || s.bHasCapture
                                                       : true;
        if (feeds)
        {
            EXPECT_GE(outputs[n], 1) << "node " << n << " (type " << type << ") feeds nothing";
        }
        else
        {
            EXPECT_EQ(outputs[n], 0) << "node " << n << " (type " << type << ")";
        }
        EXPECT_EQ(d.Nodes[n].Type, g.layout.apNodeRows[n]->NodeType);
        EXPECT_EQ(d.Nodes[n].AutomationTable, TopologyAutomationTable(g.layout.apNodeRows[n]->Table));
    }

    // Every input pin reaches the speaker pin or the MUX.
    const ULONG speaker = g.PinOfKind(13);
    ASSERT_NE(speaker, ULONG(-1));
    for (ULONG p = 0; p < d.PinCount; p++)
    {
        if (d.Pins[p].KsPinDescriptor.DataFlow != KSPIN_DATAFLOW_IN)
            continue;
        std::vector<ULONG> stack{d.NodeCount + p};
        std::set<ULONG> seen;
        bool reached = false;
        while (!stack.empty() && !reached)
        {
            const ULONG v = stack.back();
            stack.pop_back();
            if (!seen.insert(v).second)
                continue;
            if (v == d.NodeCount + speaker || v == mux ||
                (v >= d.NodeCount && d.Pins[v - d.NodeCount].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT &&
                 g.tables.pPinList[v - d.NodeCount].ulKind == 15))
                reached = true;
            for (ULONG w : next[v])
                stack.push_back(w);
        }
        const ULONG kind = g.tables.pPinList[p].ulKind;
        EXPECT_EQ(reached, PinHasPath(kind, s)) << "input pin " << p << " (kind " << kind << ")";
    }
}

// The switches of one input: its line, its mix node switch, its record node switch.
struct InputSwitches
{
    const char* name;
    ULONG line;
    ULONG mix;
    ULONG record;
    ULONG extraLines; // switches of its own besides these (the microphone's select)
    ULONG extraNodes; // (the microphone's boost)
};

const InputSwitches kInputs[] = {
    {"line in", 0, 0, 7, 0, 0}, {"aux", 1, 1, 8, 0, 0},
    {"CD", 2, 3, 10, 0, 0},     {"microphone", 3, 2, 9, 1u << 14, 1u << 6},
    {"video", 5, 4, 11, 0, 0},  {"phone", 8, 5, 12, 0, 0},
};

TEST(TopologyDescriptorTest, EveryInputsSwitchCombinationGivesAConnectedGraph)
{
    for (const InputSwitches& in : kInputs)
    {
        SCOPED_TRACE(in.name);
        const ULONG extras = (in.extraLines ? 2 : 1) * (in.extraNodes ? 2 : 1);
        for (ULONG combo = 0; combo < 16 * extras; combo++)
        {
            TOPOLOGY_SWITCHES s = {};
            s.ulLines = (1u << in.line) | ((combo & 16) && in.extraLines ? in.extraLines : 0);
            s.ulNodes = ((combo & 1) ? 1u << in.mix : 0) | ((combo & 2) ? 1u << in.record : 0) |
                        ((combo & (in.extraLines ? 32 : 16)) && in.extraNodes ? in.extraNodes : 0);
            s.bHasCapture = (combo & 4) != 0;
            if (combo & 8)
                s.ulLines |= 1u << 12; // with the S/PDIF output
            CheckGraph(s);
        }
    }
    // The other inputs: PC beep, stereo mix, mono mix, S/PDIF in with and without its monitoring.
    for (ULONG line : {4u, 6u, 7u, 13u})
        for (ULONG hc = 0; hc < 2; hc++)
            for (ULONG n13 = 0; n13 < 2; n13++)
                CheckGraph({1u << line, n13 << 13, BOOLEAN(hc), FALSE, 0});
}

TEST(TopologyDescriptorTest, RandomSwitchSetsGiveAConnectedGraph)
{
    std::mt19937 random(20240612);
    for (int i = 0; i < 300; i++)
    {
        TOPOLOGY_SWITCHES s = {};
        s.ulLines = random() & 0xFFFF;
        s.ulNodes = random() & 0xFFFF;
        s.bHasCapture = random() & 1;
        s.bAuxFrontName = random() & 1;
        s.ulCdName = random() % 4;
        CheckGraph(s);
    }
}

// The shape the edge cases name, and the paths of one input by its switches.
TEST(TopologyDescriptorTest, PathsFollowTheSwitches)
{
    struct Case
    {
        const char* what;
        TOPOLOGY_SWITCHES s;
        std::vector<ULONG> types; // exactly these controls, in creation order
        std::vector<ULONG> pinKinds;
    };
    const Case cases[] = {
        {"no capture: no record nodes, no MUX, no capture pin", {0, 0, 0, 0, 0}, {0, 1, 18, 19, 20}, {0, 13}},
        {"capture only", {0, 0, 1, 0, 0}, {0, 1, 29, 21, 18, 19, 20}, {0, 13, 14}},
        {"line in mixed and recorded",
         {1u << 0, (1u << 0) | (1u << 7), 1, 0, 0},
         {0, 1, 29, 2, 3, 22, 21, 18, 19, 20},
         {0, 1, 13, 14}},
        {"line in mixed, record volume absent",
         {1u << 0, 1u << 0, 1, 0, 0},
         {0, 1, 29, 2, 3, 45, 21, 18, 19, 20},
         {0, 1, 13, 14}},
        {"line in not mixed: monitoring, record volume",
         {1u << 0, 1u << 7, 1, 0, 0},
         {0, 1, 29, 38, 22, 21, 18, 19, 20},
         {0, 1, 13, 14}},
        {"line in neither mixed nor recorded: the pin alone",
         {1u << 0, 0, 0, 0, 0},
         {0, 1, 18, 19, 20},
         {0, 1, 13}},
        {"microphone neither mixed nor recorded: the pin, its select and boost switches",
         {(1u << 3) | (1u << 14), 1u << 6, 0, 0, 0},
         {0, 1, 11, 10, 18, 19, 20},
         {0, 4, 13}},
        {"stereo mix, mono mix and S/PDIF in without capture: the pins alone",
         {(1u << 6) | (1u << 7) | (1u << 13), 0, 0, 0, 0},
         {0, 1, 18, 19, 20},
         {0, 7, 8, 11, 13}},
        {"microphone with select, boost, mix, record",
         {(1u << 3) | (1u << 14), (1u << 2) | (1u << 6) | (1u << 9), 1, 0, 0},
         {0, 1, 29, 11, 10, 8, 9, 25, 21, 18, 19, 20},
         {0, 4, 13, 14}},
        {"S/PDIF out", {1u << 12, 0, 0, 0, 0}, {0, 1, 18, 19, 20, 64, 65}, {0, 13, 12, 15}},
        {"S/PDIF in with monitoring",
         {1u << 13, 1u << 13, 1, 0, 0},
         {0, 1, 29, 63, 58, 44, 21, 18, 19, 20},
         {0, 11, 13, 14}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Graph g;
        ASSERT_EQ(BuildTopologyTables(c.s, &g.tables, &g.layout), STATUS_SUCCESS);
        std::vector<ULONG> types, kinds;
        for (ULONG i = 0; i < g.layout.ulNodes; i++)
            types.push_back(g.layout.apNodeRows[i]->Type);
        for (ULONG i = 0; i < g.tables.ulPinCount; i++)
            kinds.push_back(g.tables.pPinList[i].ulKind);
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(kinds, c.pinKinds);
    }
}

// The record path taps the boost switch when it exists, else the pin itself: never the select switch, which
// only leads into the mix.
TEST(TopologyDescriptorTest, TheMicrophoneIsRecordedFromItsBoostSwitchElseItsPin)
{
    for (ULONG boost = 0; boost < 2; boost++)
        for (ULONG mixed = 0; mixed < 2; mixed++)
        {
            SCOPED_TRACE(testing::Message() << "boost " << boost << " mixed " << mixed);
            const TOPOLOGY_SWITCHES s = {(1u << 3) | (1u << 14), (boost << 6) | (mixed << 2) | (1u << 9), 1,
                                         0, 0};
            Graph g;
            ASSERT_EQ(BuildTopologyTables(s, &g.tables, &g.layout), STATUS_SUCCESS);
            // Without the mix path the record volume follows the monitoring switch.
            const ULONG first = g.NodeOfType(mixed ? ULONG(CONTROL_INPUT_MIC_VOL) : 41u);
            ASSERT_NE(first, ULONG(-1));
            const ULONG expectedNode = boost ? g.NodeOfType(CONTROL_MIC_BOOST) : PCFILTER_NODE;
            const ULONG expectedPin = boost ? 0 : g.PinOfKind(4);
            int feeds = 0;
            for (ULONG i = 0; i < g.d().ConnectionCount; i++)
            {
                const PCCONNECTION_DESCRIPTOR& c = g.d().Connections[i];
                if (c.ToNode != first)
                    continue;
                feeds++;
                EXPECT_EQ(c.FromNode, expectedNode);
                EXPECT_EQ(c.FromNodePin, expectedPin);
            }
            EXPECT_EQ(feeds, 1);
        }
}

TEST(TopologyDescriptorTest, PinNamesFollowTheNameSettings)
{
    for (ULONG cd = 0; cd < 4; cd++)
        for (BOOLEAN front : {FALSE, TRUE})
        {
            Graph g;
            ASSERT_EQ(BuildTopologyTables({(1u << 1) | (1u << 2), (1u << 1) | (1u << 3), 0, front, cd},
                                          &g.tables, &g.layout),
                      STATUS_SUCCESS);
            const KSPIN_DESCRIPTOR& aux = g.tables.pPins[g.PinOfKind(2)].KsPinDescriptor;
            const KSPIN_DESCRIPTOR& third = g.tables.pPins[g.PinOfKind(3)].KsPinDescriptor;
            EXPECT_EQ(aux.Name, front ? &TOPOLOGY_FRONT_LINE_IN_NAME : &TOPOLOGY_AUX_NAME);
            EXPECT_EQ(third.Category, g_aTopologyCdNames[cd].Category);
            EXPECT_EQ(third.Name, g_aTopologyCdNames[cd].Name);
        }
}

TEST(TopologyDescriptorTest, AFailedAllocationFreesWhatWasBuilt)
{
    KsimReset(KsimDeterministic);
    for (ULONG n = 1; n <= 5; n++)
    {
        KsimPoolFailNth(n);
        FILTER_TABLES t;
        TOPOLOGY_LAYOUT l;
        EXPECT_EQ(BuildTopologyTables({0xFFFF, 0xFFFF, 1, 0, 0}, &t, &l), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u);
    }
    KsimPoolFailNth(0);
}

} // namespace
