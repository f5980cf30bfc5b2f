// End to end: the host program moves a mono tone around the listener through a render stream's 3D
// properties; the handset's front pair follows the path per 100 ms and the pitch shows the Doppler shift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct Window
{
    double t, x, z;
    std::vector<double> db;
    double hz;
};

std::vector<Window> RunHost(const std::string& path, const std::string& extra = "")
{
    std::string cmd =
        std::string(HV_BINARY_DIR) + "/sim/hvphone-host --quiet " + extra + " --move '" + path + "' 2>&1";
    std::vector<Window> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[512];
    unsigned channels = 0;
    while (fgets(line, sizeof(line), p))
    {
        std::string s(line);
        if (s.rfind("3D path", 0) == 0)
        {
            size_t at = s.find(" channels");
            size_t from = s.rfind(' ', at - 1);
            channels = unsigned(std::stoul(s.substr(from + 1, at - from - 1)));
            continue;
        }
        std::istringstream in(s);
        Window w;
        double y;
        if (!(in >> w.t >> w.x >> y >> w.z))
            continue;
        w.db.resize(channels);
        for (double& d : w.db)
            in >> d;
        in >> w.hz;
        if (in)
            out.push_back(w);
    }
    pclose(p);
    return out;
}
} // namespace

TEST(HostMove, FrontPairFollowsTheSourceAroundTheListener)
{
    // From the right, through the front, to the left, 3 m away, in 3 s.
    std::vector<Window> w = RunHost("3,0,0@0;0,0,3@1;-3,0,0@2;-3,0,0@3");
    ASSERT_GE(w.size(), 25u);
    for (const Window& v : w)
    {
        SCOPED_TRACE(testing::Message() << "t " << v.t << " x " << v.x);
        ASSERT_GE(v.db.size(), 2u);
        if (v.x > 1.0)
        {
            EXPECT_GT(v.db[1], v.db[0] + 6.0); // right louder
        }
        else if (v.x < -1.0)
        {
            EXPECT_GT(v.db[0], v.db[1] + 6.0); // left louder
        }
        else if (std::fabs(v.x) < 0.3)
        {
            EXPECT_NEAR(v.db[0], v.db[1], 4.0); // ahead: balanced
        }
    }
}

TEST(HostMove, DistanceAndDopplerOfApproachingAndRecedingSources)
{
    // 34.2 m/s towards and away from the listener: pitch x1.1 and x0.9 of 1 kHz; level 1/d.
    struct Case
    {
        const char* path;
        double hz;
    } cases[] = {{"0,0,40@0;0,0,5.8@1", 1100.0}, {"0,0,5.8@0;0,0,40@1", 900.0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::vector<Window> w = RunHost(c.path);
        ASSERT_GE(w.size(), 8u);
        // Skip the first window (the stream starts) and the last (the path ends in it).
        for (size_t i = 1; i + 1 < w.size(); i++)
        {
            SCOPED_TRACE(testing::Message() << "t " << w[i].t << " z " << w[i].z);
            EXPECT_NEAR(w[i].hz, c.hz, 12.0);
        }
        // The level follows the inverse-distance law between the second and the second-last windows
        // (each window sees positions over its 100 ms: within 1.5 dB).
        const Window& a = w[1];
        const Window& b = w[w.size() - 2];
        double expected = 20.0 * std::log10(a.z / b.z);
        EXPECT_NEAR(b.db[0] - a.db[0], expected, 1.5);
    }
}

TEST(HostMove, FiveOneSpeakersFollowTheSourceAroundTheListener)
{
    // Ahead, to the right, behind and to the left at 3 m on a 5.1 configuration (L R C LFE Ls Rs).
    std::vector<Window> w = RunHost("0,0,3@0;3,0,0@1;0,0,-3@2;-3,0,0@3", "--speakers 5.1");
    ASSERT_GE(w.size(), 25u);
    for (const Window& v : w)
    {
        SCOPED_TRACE(testing::Message() << "t " << v.t << " x " << v.x << " z " << v.z);
        ASSERT_GE(v.db.size(), 6u);
        auto Loudest = [&]() { return size_t(std::max_element(v.db.begin(), v.db.end()) - v.db.begin()); };
        if (v.z > 2.0 && std::fabs(v.x) < 0.5)
        {
            EXPECT_EQ(Loudest(), 2u); // centre
        }
        else if (v.z < -2.0 && std::fabs(v.x) < 0.5)
        {
            EXPECT_GT(std::min(v.db[4], v.db[5]), std::max(v.db[0], v.db[1]) + 10.0); // both surrounds
        }
        else if (v.z < -1.0 && v.x > 1.0)
        {
            EXPECT_EQ(Loudest(), 5u); // right surround
        }
        else if (v.z < -1.0 && v.x < -1.0)
        {
            EXPECT_EQ(Loudest(), 4u); // left surround
        }
    }
}

TEST(HostMove, StereoHandsetMirrorsSourcesAroundTheHead)
{
    // Held positions to the right (0.3, 1 and 3 m; ahead and behind at 0.3, 0.5 and 3 m), then the same
    // mirrored to the left, and straight ahead and behind; each held 0.5 s.
    struct Hold
    {
        double x, z;
    } holds[] = {{0.3, 0}, {1, 0}, {3, 0}, {0.1, 0.28}, {1, 2.83}, {0.15, -0.47}};
    auto Path = [&](double sign) {
        std::ostringstream p;
        for (size_t i = 0; i < std::size(holds); i++)
        {
            p << (i ? ";" : "") << sign * holds[i].x << ",0," << holds[i].z << "@"
              << (i ? i * 0.5 + 0.01 : 0.0) << ";" << sign * holds[i].x << ",0," << holds[i].z << "@"
              << i * 0.5 + 0.5;
        }
        return p.str();
    };
    const std::string stereo = "--handset t4c0-113";
    std::vector<Window> right = RunHost(Path(1.0), stereo), left = RunHost(Path(-1.0), stereo);
    ASSERT_EQ(right.size(), left.size());
    ASSERT_GE(right.size(), 29u);
    // The settled windows of each hold (away from the jump between holds): levels per hold.
    std::vector<std::vector<double>> r(std::size(holds)), l(std::size(holds));
    for (size_t w = 0; w < right.size(); w++)
    {
        ASSERT_EQ(right[w].db.size(), 2u);
        size_t hold = size_t(right[w].t / 0.5);
        double into = right[w].t - hold * 0.5;
        if (hold < std::size(holds) && into > 0.1 && into < 0.45)
        {
            SCOPED_TRACE(testing::Message()
                         << "t " << right[w].t << " x " << right[w].x << " z " << right[w].z);
            EXPECT_NEAR(right[w].db[1], left[w].db[0], 0.5); // mirror positions, mirror levels
            EXPECT_NEAR(right[w].db[0], left[w].db[1], 0.5);
            EXPECT_GT(right[w].db[1], right[w].db[0]); // the near ear is the louder one
            r[hold] = right[w].db;
            l[hold] = left[w].db;
        }
    }
    // Nearer is not quieter: 0.3 m against 1 m, and 1 m against 3 m on the near ear.
    EXPECT_GE(r[0][1], r[1][1] - 0.5);
    EXPECT_GT(r[1][1], r[2][1] + 6.0);
    EXPECT_GE(l[0][0], l[1][0] - 0.5);
    EXPECT_GT(l[1][0], l[2][0] + 6.0);

    // Straight ahead and behind, near and far: both ears alike. Inside 1 m a loud source saturates the
    // louder ear and the softer one holds the lateral table's median-plane level (61264 of 65535).
    std::vector<Window> ahead = RunHost("0,0,1@0;0,0,1@0.5;0,0,3@0.51;0,0,3@1;0,0,-3@1.01;0,0,-3@1.5;"
                                        "0,0,0.3@1.51;0,0,0.3@2;0,0,-0.3@2.01;0,0,-0.3@2.5",
                                        stereo);
    ASSERT_GE(ahead.size(), 24u);
    for (const Window& v : ahead)
    {
        double into = v.t - int(v.t / 0.5) * 0.5;
        if (into > 0.1 && into < 0.45)
        {
            SCOPED_TRACE(testing::Message() << "t " << v.t << " z " << v.z);
            EXPECT_NEAR(v.db[0], v.db[1], 0.6);
            EXPECT_GT(v.db[0], -40.0);
        }
    }
}
