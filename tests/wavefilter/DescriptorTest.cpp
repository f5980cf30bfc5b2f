// The wave filter's shape over its four switches, and the invariants every shape keeps: connections name
// existing pins and nodes, node pin 0 is the output and pin 1 the input, every node lies on a path from an
// input pin to an output pin, and no node input is fed twice.
#include "WaveDescriptor.h"

#include <gtest/gtest.h>
#include <ksim.h>

#include <string>
#include <vector>

namespace
{

// Builds the filter's tables with BuildWaveTables for all sixteen settings of the four switches
// and looks at them in two ways. One test turns pins, nodes and connections into short strings and
// compares them with a table; the other treats them as a graph and checks rules that hold for
// every shape. Two more tests cover failed allocations and the speaker code. Built owns the tables
// of one pass and frees them even when an ASSERT leaves the test early; d() may be used only after
// a successful build.
struct Built
{
    FILTER_TABLES tables = {};
    ~Built() { CMainMiniport::FreeFilterTables(&tables); }
    const PCFILTER_DESCRIPTOR& d() const { return *tables.pDescriptor; }
};

// Kept at file scope because the render pin can point straight at the array below, so it has to
// outlive every set of tables.
KSDATARANGE_AUDIO g_aRender[2] = {WaveRenderRange(KSDATAFORMAT_SPECIFIER_DSOUND, 6),
                                  WaveRenderRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 6)};
PKSDATARANGE g_apRender[2] = {PKSDATARANGE(&g_aRender[0]), PKSDATARANGE(&g_aRender[1])};

WAVE_SWITCHES Switches(int hc, int plain, int no3d, int nodig)
{
    // The order matters, as all four arguments are plain ints: capture, plain path, no 3D node, no
    // digital path.
    return {BOOLEAN(hc), BOOLEAN(plain), BOOLEAN(no3d), BOOLEAN(nodig)};
}

std::string Name(const WAVE_SWITCHES& s)
{
    // Each switch must be 0 or 1 to print as a digit.
    return std::string("capture ") + char('0' + s.bHasCapture) + " plain " + char('0' + s.bPlain) + " no3d " +
           char('0' + s.bNo3dNode) + " nodigital " + char('0' + s.bNoDigital);
}

// The kinds of the pins and nodes by id, and the connections as "P<pin kind>" or "<node kind>" pairs.
std::string PinKinds(const Built& b)
{
    std::string s;
    for (ULONG i = 0; i < b.d().PinCount; i++)
        s += (s.empty() ? "" : " ") + std::to_string(b.tables.pPinList[i].ulKind);
    return s;
}
std::string NodeKinds(const Built& b)
{
    std::string s;
    for (ULONG i = 0; i < b.d().NodeCount; i++)
        s += (s.empty() ? "" : " ") + std::to_string(WaveNodeKind(b.tables, i));
    return s;
}
std::string Connections(const Built& b)
{
    std::string s;
    // PCFILTER_NODE means the outside of the filter, and only then does the pin number pick one of
    // the filter's pins. For a node its own pin number is left out of the string; the invariants
    // test checks those.
    auto End = [&](ULONG node, ULONG pin) {
        return node == PCFILTER_NODE ? "P" + std::to_string(b.tables.pPinList[pin].ulKind)
                                     : std::to_string(WaveNodeKind(b.tables, node));
    };
    for (ULONG i = 0; i < b.d().ConnectionCount; i++)
    {
        const PCCONNECTION_DESCRIPTOR& c = b.d().Connections[i];
        s += (s.empty() ? "" : " ") + End(c.FromNode, c.FromNodePin) + ">" + End(c.ToNode, c.ToNodePin);
    }
    return s;
}

TEST(WaveDescriptorTest, ShapeOverTheSwitches)
{
    // Capture off removes pins 0 and 1 with node 0, and no digital removes pins 4 and 5 with node
    // 8. Without the 3D node, 1>2 2>3 becomes 1>3. The plain path keeps only node 7 between P2 and
    // P3, so the 3D switch changes nothing there and such rows come in equal pairs.
    struct Row
    {
        int hc, plain, no3d, nodig;
        const char* pins;
        const char* nodes;
        const char* connections;
    } rows[] = {
        {1, 0, 0, 0, "0 1 2 3 4 5", "0 1 2 3 4 5 6 7 8",
         "P1>0 0>P0 P2>1 1>2 2>3 3>4 4>5 5>6 6>7 7>P3 P4>8 8>P5"},
        {1, 0, 0, 1, "0 1 2 3", "0 1 2 3 4 5 6 7", "P1>0 0>P0 P2>1 1>2 2>3 3>4 4>5 5>6 6>7 7>P3"},
        {1, 0, 1, 0, "0 1 2 3 4 5", "0 1 3 4 5 6 7 8", "P1>0 0>P0 P2>1 1>3 3>4 4>5 5>6 6>7 7>P3 P4>8 8>P5"},
        {1, 0, 1, 1, "0 1 2 3", "0 1 3 4 5 6 7", "P1>0 0>P0 P2>1 1>3 3>4 4>5 5>6 6>7 7>P3"},
        {1, 1, 0, 0, "0 1 2 3 4 5", "0 7 8", "P1>0 0>P0 P2>7 7>P3 P4>8 8>P5"},
        {1, 1, 0, 1, "0 1 2 3", "0 7", "P1>0 0>P0 P2>7 7>P3"},
        {1, 1, 1, 0, "0 1 2 3 4 5", "0 7 8", "P1>0 0>P0 P2>7 7>P3 P4>8 8>P5"},
        {1, 1, 1, 1, "0 1 2 3", "0 7", "P1>0 0>P0 P2>7 7>P3"},
        {0, 0, 0, 0, "2 3 4 5", "1 2 3 4 5 6 7 8", "P2>1 1>2 2>3 3>4 4>5 5>6 6>7 7>P3 P4>8 8>P5"},
        {0, 0, 0, 1, "2 3", "1 2 3 4 5 6 7", "P2>1 1>2 2>3 3>4 4>5 5>6 6>7 7>P3"},
        {0, 0, 1, 0, "2 3 4 5", "1 3 4 5 6 7 8", "P2>1 1>3 3>4 4>5 5>6 6>7 7>P3 P4>8 8>P5"},
        {0, 0, 1, 1, "2 3", "1 3 4 5 6 7", "P2>1 1>3 3>4 4>5 5>6 6>7 7>P3"},
        {0, 1, 0, 0, "2 3 4 5", "7 8", "P2>7 7>P3 P4>8 8>P5"},
        {0, 1, 0, 1, "2 3", "7", "P2>7 7>P3"},
        {0, 1, 1, 0, "2 3 4 5", "7 8", "P2>7 7>P3 P4>8 8>P5"},
        {0, 1, 1, 1, "2 3", "7", "P2>7 7>P3"},
    };
    for (const Row& r : rows)
    {
        const WAVE_SWITCHES s = Switches(r.hc, r.plain, r.no3d, r.nodig);
        SCOPED_TRACE(Name(s));
        Built b;
        // Stops this test on failure, because the string helpers read through the descriptor.
        ASSERT_EQ(BuildWaveTables(s, g_apRender, &b.tables), STATUS_SUCCESS);
        EXPECT_EQ(PinKinds(b), r.pins);
        EXPECT_EQ(NodeKinds(b), r.nodes);
        EXPECT_EQ(Connections(b), r.connections);

        // Ids follow creation order: without capture the render pin is pin 0, and a missing 3D node moves
        // the supermix down.
        EXPECT_EQ(b.tables.pPinList[0].ulKind, r.hc ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER);
        if (!r.plain)
        {
            // With capture and 3D the nodes before it are kinds 0, 1 and 2, so its id is 3.
            // Leaving out either one gives 2, and leaving out both gives 1.
            EXPECT_EQ(FindWaveNode(b.tables, WAVE_NODE_SUPERMIX), ULONG((r.hc ? 3 : 2) - (r.no3d ? 1 : 0)));
        }

        // The render pin: the miniport's own ranges, or the device's 2-channel 16-bit PCM on the plain path.
        const ULONG renderPin = r.hc ? 2 : 0;
        const KSPIN_DESCRIPTOR& pin = b.d().Pins[renderPin].KsPinDescriptor;
        // Must hold before the ranges are read by index below.
        ASSERT_EQ(pin.DataRangesCount, 2u);
        if (r.plain)
        {
            for (ULONG i = 0; i < 2; i++)
            {
                const KSDATARANGE_AUDIO* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[i]);
                EXPECT_EQ(a->MaximumChannels, 2u);
                EXPECT_EQ(a->MinimumBitsPerSample, 16u);
                EXPECT_EQ(a->MaximumBitsPerSample, 16u);
                EXPECT_EQ(a->MinimumSampleFrequency, 44100u);
                EXPECT_EQ(a->MaximumSampleFrequency, 48000u);
            }
        }
        else
        {
            // Compares addresses, not contents: the pin uses the caller's own array.
            EXPECT_EQ(pin.DataRanges, g_apRender);
        }
        EXPECT_EQ(b.d().Pins[renderPin].MaxFilterInstanceCount, 65u);
    }
}

TEST(WaveDescriptorTest, EveryShapeKeepsTheInvariants)
{
    for (int bits = 0; bits < 16; bits++)
    {
        // One bit for each switch: 5 is capture and no 3D node, with the other two off.
        const WAVE_SWITCHES s = Switches(bits & 1, (bits >> 1) & 1, (bits >> 2) & 1, (bits >> 3) & 1);
        SCOPED_TRACE(Name(s));
        Built b;
        ASSERT_EQ(BuildWaveTables(s, g_apRender, &b.tables), STATUS_SUCCESS);
        const PCFILTER_DESCRIPTOR& d = b.d();
        // Holds the counts to the limits before they size the graph and bound the loops.
        ASSERT_LE(d.PinCount, ULONG(WAVE_MAX_PINS));
        ASSERT_LE(d.NodeCount, ULONG(WAVE_MAX_NODES));
        ASSERT_LE(d.ConnectionCount, ULONG(WAVE_MAX_CONNECTIONS));
        EXPECT_EQ(d.PinSize, sizeof(PCPIN_DESCRIPTOR));
        EXPECT_EQ(d.NodeSize, sizeof(PCNODE_DESCRIPTOR));

        // Vertices: nodes, then pins; edges from the connections.
        const ULONG n = d.NodeCount + d.PinCount;
        std::vector<std::vector<ULONG>> next(n), prev(n);
        std::vector<int> fed(d.NodeCount, 0);
        // Nodes keep their ids and pins follow them. In the full shape with 9 nodes and 6 pins,
        // filter pin 2 is vertex 11 of 15.
        auto Vertex = [&](ULONG node, ULONG pin) { return node == PCFILTER_NODE ? d.NodeCount + pin : node; };
        for (ULONG i = 0; i < d.ConnectionCount; i++)
        {
            const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
            SCOPED_TRACE(i);
            if (c.FromNode == PCFILTER_NODE)
            {
                ASSERT_LT(c.FromNodePin, d.PinCount);
                // Seen from inside, a pin that data flows into is a source, so it stands on the
                // From side.
                EXPECT_EQ(d.Pins[c.FromNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
            }
            else
            {
                ASSERT_LT(c.FromNode, d.NodeCount);
                EXPECT_EQ(c.FromNodePin, 0u) << "a node's output is its pin 0";
            }
            if (c.ToNode == PCFILTER_NODE)
            {
                ASSERT_LT(c.ToNodePin, d.PinCount);
                EXPECT_EQ(d.Pins[c.ToNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
            }
            else
            {
                ASSERT_LT(c.ToNode, d.NodeCount);
                EXPECT_EQ(c.ToNodePin, 1u) << "a node's input is its pin 1";
                // Counts the connections into each node, for the check after the graph walk.
                fed[c.ToNode]++;
            }
            EXPECT_FALSE(c.FromNode == PCFILTER_NODE && c.ToNode == PCFILTER_NODE)
                << "a pin straight to a pin";
            // Every edge is stored in both directions, so the same walk can go downstream over
            // next and upstream over prev.
            next[Vertex(c.FromNode, c.FromNodePin)].push_back(Vertex(c.ToNode, c.ToNodePin));
            prev[Vertex(c.ToNode, c.ToNodePin)].push_back(Vertex(c.FromNode, c.FromNodePin));
        }
        // Walks from all pins of the given direction at once. A vertex is marked when it is put on
        // the list and so gets there only once, which ends the walk even if the connections formed
        // a loop.
        auto Reach = [&](const std::vector<std::vector<ULONG>>& edges, KSPIN_DATAFLOW from) {
            std::vector<bool> seen(n, false);
            std::vector<ULONG> todo;
            for (ULONG p = 0; p < d.PinCount; p++)
                if (d.Pins[p].KsPinDescriptor.DataFlow == from)
                    todo.push_back(d.NodeCount + p), seen[d.NodeCount + p] = true;
            while (!todo.empty())
            {
                ULONG v = todo.back();
                todo.pop_back();
                for (ULONG w : edges[v])
                    if (!seen[w])
                        seen[w] = true, todo.push_back(w);
            }
            return seen;
        };
        // A vertex reached from an input and also, going backwards, from an output lies on a path
        // between the two. A node that is fed but leads nowhere fails only the second test.
        const std::vector<bool> fromInputs = Reach(next, KSPIN_DATAFLOW_IN);
        const std::vector<bool> toOutputs = Reach(prev, KSPIN_DATAFLOW_OUT);
        for (ULONG v = 0; v < n; v++)
        {
            EXPECT_TRUE(fromInputs[v] && toOutputs[v])
                << (v < d.NodeCount ? "node " : "pin ") << (v < d.NodeCount ? v : v - d.NodeCount);
        }
        for (ULONG i = 0; i < d.NodeCount; i++)
        {
            // Exactly one: 0 would be a node without input, 2 two streams into the same pin.
            EXPECT_EQ(fed[i], 1) << "node " << i;
            // The node list and the descriptor agree, and each kind carries its table.
            const ULONG kind = WaveNodeKind(b.tables, i);
            ASSERT_LT(kind, ULONG(WAVE_NODE_KINDS));
            // The lookup by kind must lead back to the same id, which also rules out a kind that
            // appears twice.
            EXPECT_EQ(FindWaveNode(b.tables, kind), i);
            EXPECT_EQ(d.Nodes[i].Type, g_aWaveNodes[kind].Type);
            EXPECT_EQ(d.Nodes[i].AutomationTable, WaveAutomationTable(g_aWaveNodes[kind].Table));
            // Only these five kinds have properties of their own to handle; the others must carry
            // a null table.
            EXPECT_EQ(d.Nodes[i].AutomationTable != nullptr,
                      kind == WAVE_NODE_VOLUME || kind == WAVE_NODE_VOLUME2 || kind == WAVE_NODE_3D ||
                          kind == WAVE_NODE_SRC || kind == WAVE_NODE_DAC);
        }
        // One past the last node, and the id that stands for the filter itself, both have no kind.
        EXPECT_EQ(WaveNodeKind(b.tables, d.NodeCount), ULONG(-1));
        EXPECT_EQ(WaveNodeKind(b.tables, KSFILTER_NODE), ULONG(-1));
    }
}

TEST(WaveDescriptorTest, AFailedAllocationLeavesNoTables)
{
    KsimReset(KsimDeterministic);
    // Each pass lets another allocation fail, from the first to the sixth, in a shape that has
    // every pin and node. The later the failure, the more blocks the build has to give back.
    for (ULONG fail = 1; fail <= 6; fail++)
    {
        SCOPED_TRACE(fail);
        KsimPoolFailNth(fail);
        FILTER_TABLES t = {};
        EXPECT_EQ(BuildWaveTables(Switches(1, 0, 0, 0), g_apRender, &t), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(t.pDescriptor, nullptr);
        EXPECT_EQ(t.pNodeList, nullptr);
        // Turns the failure off again before the count, so it cannot reach into the next pass.
        KsimPoolFailNth(0);
        // No FreeFilterTables is called here: the failed build must have freed its earlier blocks
        // itself.
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u);
    }
}

TEST(WaveDescriptorTest, SpeakerMaskGivesTheSpeakerCode)
{
    // In these rows 16 is added when one disable bit is set without its partner: for mask 0x3,
    // 0x02 gives 4+16 = 20 but 0x12 gives 4; for 0x33, 0x04 gives 3+16 = 19 but 0x24 gives 3.
    // Masks 0x0, 0x60F and 0x63F all give 4.
    struct Row
    {
        ULONG mask;
        UCHAR disable;
        ULONG code;
    } rows[] = {
        {0x3, 0x30, 4},   {0x3, 0x02, 20}, {0x3, 0x12, 4},   {0x4, 0x30, 2},  {0x33, 0x30, 3},
        {0x33, 0x04, 19}, {0x33, 0x24, 3}, {0x3F, 0x00, 6},  {0xFF, 0x00, 7}, {0x107, 0x00, 5},
        {0x60F, 0x04, 4}, {0x0, 0x00, 4},  {0x63F, 0x00, 4},
    };
    for (const Row& r : rows)
        EXPECT_EQ(WaveSpeakerCode(r.mask, r.disable), r.code) << std::hex << r.mask << " " << int(r.disable);
}

} // namespace
