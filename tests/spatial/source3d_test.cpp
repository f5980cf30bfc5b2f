// The per-source 3D update against a model written from the formulas (inverse-distance law with its
// clamps, cone interpolation, Doppler), and what the change flags make it recompute.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Source3D.h"

namespace
{
struct Model
{
    double gain;    // 0..0xFFFF
    double doppler; // factor
    double azimuth; // degrees, the octant approximation
};

// The expected values, from the definitions (no engine code).
Model Expect(const DS3DBUFFER& s, const DS3DLISTENER& l, double rolloff)
{
    double rx = s.vPosition.x - l.vPosition.x, ry = s.vPosition.y - l.vPosition.y,
           rz = s.vPosition.z - l.vPosition.z;
    double d = std::sqrt(rx * rx + ry * ry + rz * rz);
    double ux = rx / d, uy = ry / d, uz = rz / d;
    double att = 0.0;
    if (d > s.flMinDistance && s.flMaxDistance > s.flMinDistance)
    {
        double dd = std::min<double>(d, s.flMaxDistance);
        att = -2000.0 * std::log10(rolloff * (dd / s.flMinDistance - 1.0) + 1.0);
    }
    // Cone: the angle of the whole cone seen from the source towards the listener (0 on the axis).
    double ox = s.vConeOrientation.x, oy = s.vConeOrientation.y, oz = s.vConeOrientation.z;
    double on = std::sqrt(ox * ox + oy * oy + oz * oz);
    double cosA = -(ox * ux + oy * uy + oz * uz) / on;
    double cone = 2.0 * std::acos(std::max(-1.0, std::min(1.0, cosA))) * 180.0 / M_PI;
    double in = s.dwInsideConeAngle, out = s.dwOutsideConeAngle;
    double catt = cone <= in    ? 0.0
                  : cone >= out ? s.lConeOutsideVolume
                                : (cone - in) / (out - in) * s.lConeOutsideVolume;
    double g = std::min(65535.0, std::pow(10.0, (att + catt) / 2000.0) * 65535.0);
    double vx = s.vVelocity.x - l.vVelocity.x, vy = s.vVelocity.y - l.vVelocity.y,
           vz = s.vVelocity.z - l.vVelocity.z;
    double dop = 1.0 - (vx * ux + vy * uy + vz * uz) * l.flDopplerFactor * l.flDistanceFactor / 342.0;
    dop = std::max(0.0, std::min(10.0, dop));
    // Default orientation: right = +x, front = +z.
    double r = ux, f = uz;
    double a = std::fabs(f) > std::fabs(r) ? std::fabs(r) / std::fabs(f) * 45.0
                                           : 90.0 - std::fabs(f) / std::fabs(r) * 45.0;
    if (f < 0)
        a = 180.0 - a;
    if (r < 0)
        a = -a;
    return {g, dop, a};
}

D3DVECTOR V(float x, float y, float z)
{
    return D3DVECTOR{x, y, z};
}
} // namespace

TEST(Source3DTest, GainsAndPitchFollowTheModel)
{
    // The cone model above uses the true angle and the update an approximation of it; the cases keep the
    // cone fully inside, fully outside or on an exact point of the approximation (90 degrees off the axis).
    struct Case
    {
        const char* name;
        D3DVECTOR pos, vel, cone;
        ULONG inside, outside;
        LONG outsideVolume;
        float minD, maxD, rolloff, doppler;
    } cases[] = {
        {"ahead at 2 m (the -602 mB point)", V(0, 0, 2), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
        {"inside minimum distance", V(0, 0, 0.5f), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
        {"beyond maximum distance", V(0, 0, 100), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 10, 1, 1},
        {"rolloff 2 at 5 m", V(3, 0, 4), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 2, 1},
        {"minimum 2 m at 8 m", V(-8, 0, 0), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 2, 1e9f, 1, 1},
        {"cone facing the listener: inside", V(0, 0, 4), V(0, 0, 0), V(0, 0, -1), 60, 120, -2000, 1, 1e9f, 1,
         1},
        {"cone facing away: outside", V(0, 0, 4), V(0, 0, 0), V(0, 0, 1), 60, 120, -2000, 1, 1e9f, 1, 1},
        {"cone across: between", V(0, 0, 4), V(0, 0, 0), V(1, 0, 0), 90, 270, -3000, 1, 1e9f, 1, 1},
        {"approaching at 34.2 m/s", V(0, 0, 10), V(0, 0, -34.2f), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
        {"receding at 34.2 m/s", V(0, 0, 10), V(0, 0, 34.2f), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
        {"receding faster than sound (clamped at 0)", V(5, 0, 0), V(700, 0, 0), V(0, 0, 1), 360, 360, 0, 1,
         1e9f, 1, 1},
        {"Doppler factor 2, approaching from behind", V(0, 0, -6), V(0, 0, 17.1f), V(0, 0, 1), 360, 360, 0, 1,
         1e9f, 1, 2},
        {"right at 45", V(1, 0, 1), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
        {"left rear", V(-1, 0, -3), V(0, 0, 0), V(0, 0, 1), 360, 360, 0, 1, 1e9f, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DS3DLISTENER l;
        DefaultListenerRecord(&l);
        l.flRolloffFactor = c.rolloff;
        l.flDopplerFactor = c.doppler;
        LISTENER3D_VIEW view{&l, V(1, 0, 0), CHANGE_LISTENER_NEW};
        CSource3D s;
        s.Init(0);
        s.m_Set.vPosition = c.pos;
        s.m_Set.vVelocity = c.vel;
        s.m_Set.vConeOrientation = c.cone;
        s.m_Set.dwInsideConeAngle = c.inside;
        s.m_Set.dwOutsideConeAngle = c.outside;
        s.m_Set.lConeOutsideVolume = c.outsideVolume;
        s.m_Set.flMinDistance = c.minD;
        s.m_Set.flMaxDistance = c.maxD;
        ASSERT_NE(s.Update(view, 1.0f), 0u);
        Model m = Expect(s.m_Set, l, c.rolloff);
        // Gain within 0.5 % (Pow10 is an approximation) plus one step of truncation; pitch within 1e-4.
        EXPECT_NEAR(double(s.m_ul3DGain), m.gain, m.gain * 0.005 + 1.0);
        EXPECT_NEAR(s.m_ulDoppler / 65536.0, m.doppler, 1e-4);
        EXPECT_NEAR(s.m_fAzimuth, m.azimuth, 0.01);
    }
}

TEST(Source3DTest, KnownPointsAndHeadRelativeAndDisabled)
{
    DS3DLISTENER l;
    DefaultListenerRecord(&l);
    l.vPosition = V(100, 0, 100);
    LISTENER3D_VIEW view{&l, V(1, 0, 0), CHANGE_LISTENER_NEW};
    CSource3D s;
    s.Init(0);
    // Head-relative: the source stays 2 m ahead whatever the listener does.
    s.m_Set.dwMode = DS3DMODE_HEADRELATIVE;
    s.m_Set.vPosition = V(0, 0, 2);
    ASSERT_NE(s.Update(view, 1.0f), 0u);
    EXPECT_NEAR(s.m_fDistanceAttenuation, -602.06f, 0.05f);
    EXPECT_NEAR(double(s.m_ul3DGain), 32767.0, 1.5);
    EXPECT_EQ(s.m_fAzimuth, 0.0f);
    EXPECT_EQ(s.m_ulFront, 0x10000u);
    EXPECT_EQ(s.m_ulRear, 0u);
    // Nothing changed: nothing recomputed.
    view.ulChanges = 0;
    EXPECT_EQ(s.Update(view, 1.0f), 0u);
    // Right at 45 degrees, in normal mode relative to the listener.
    s.m_Set.dwMode = DS3DMODE_NORMAL;
    s.m_Set.vPosition = V(101, 0, 101);
    ASSERT_NE(s.Update(view, 1.0f), 0u);
    EXPECT_FLOAT_EQ(s.m_fAzimuth, 45.0f);
    EXPECT_EQ(s.m_lAzimuthIndex, 45);
    // Minimum distance equal to maximum: no distance attenuation.
    s.m_Set.flMinDistance = s.m_Set.flMaxDistance = 1.0f;
    s.m_Set.vPosition = V(100, 0, 110);
    s.Update(view, 1.0f);
    EXPECT_EQ(s.m_fDistanceAttenuation, 0.0f);
    // A velocity change recomputes only the pitch: the gain stays.
    ULONG ulGain = s.m_ul3DGain;
    s.m_Set.vVelocity = V(0, 0, 34.2f);
    EXPECT_EQ(s.Update(view, 1.0f), ULONG(CHANGE_DOPPLER));
    EXPECT_EQ(s.m_ulDoppler, 58982u);
    EXPECT_EQ(s.m_ul3DGain, ulGain);
    // Disabled: the source takes the listener's place and Update does nothing while it stays disabled.
    s.m_Set.dwMode = DS3DMODE_DISABLE;
    s.Update(view, 1.0f);
    EXPECT_EQ(s.m_Applied.vPosition.x, 100.0f);
    view.ulChanges = CHANGE_LISTENER_POSITION;
    EXPECT_EQ(s.Update(view, 1.0f), 0u);
}

TEST(Source3DTest, ListenerDeferredKeepsItsAppliedRecord)
{
    CListener3D* p = CListener3D::Create(1, nullptr);
    ASSERT_NE(p, nullptr);
    p->SetDeferred(1);
    p->SetPosition(V(1, 2, 3));
    EXPECT_EQ(p->Applied().vPosition.x, 0.0f);
    p->SetDeferred(0);
    EXPECT_EQ(p->Applied().vPosition.z, 3.0f);
    EXPECT_EQ(p->Changes(), 0u);
    // A turned listener: right = top x front.
    p->SetOrientation(V(1, 0, 0), V(0, 1, 0));
    EXPECT_FLOAT_EQ(p->Right().z, -1.0f);
    CListener3D::Destroy(p);
}

TEST(Source3DTest, ChangesAfterAnUpdateGiveTheValuesOfAFreshSource)
{
    // A source is updated, changed and updated again; a new source given the final records in one update
    // must hold the same values (what a change recomputes, and what it may keep).
    struct Case
    {
        const char* name;
        D3DVECTOR pos;
        std::function<void(CSource3D&, DS3DLISTENER&, ULONG*)> change; // sets the listener's change bits
        ULONG ulInside = 90;                                           // the cone of the first update
        ULONG ulOutside = 270;
    } cases[] = {
        {"velocity only", V(0.3f, 0, 0.2f),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) { s.m_Set.vVelocity = V(3, 0, 1); }},
        {"distance factor (Doppler bit only) near the head", V(0.3f, 0.1f, 0.2f),
         [](CSource3D&, DS3DLISTENER& l, ULONG* pul) {
             l.flDistanceFactor = 2.0f;
             *pul = CHANGE_DOPPLER;
         }},
        {"distance factor far away", V(3, 0, -4),
         [](CSource3D&, DS3DLISTENER& l, ULONG* pul) {
             l.flDistanceFactor = 0.1f;
             *pul = CHANGE_DOPPLER;
         }},
        {"near-field strength", V(-0.2f, 0, 0.3f),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) { s.SetNearField(400); }},
        {"extent box, then velocity", V(2, 0, 2),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) {
             const D3DVECTOR box[2] = {V(-3, -1, -1), V(3, 1, 1)};
             s.SetExtentBox(box);
             s.m_Set.vVelocity = V(1, 0, 0);
         }},
        {"cone turned across", V(0, 0, 4),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) { s.m_Set.vConeOrientation = V(1, 0, 0); }},
        {"cone the same way, longer", V(0, 0, 4),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) { s.m_Set.vConeOrientation = V(0, 0, 3); }},
        {"listener turned", V(1, 0, 2),
         [](CSource3D&, DS3DLISTENER& l, ULONG* pul) {
             l.vOrientFront = V(1, 0, 0);
             *pul = CHANGE_LISTENER_ORIENTATION;
         }},
        // An omni cone needs no angle for its attenuation; narrowed later, without a move, it needs the
        // angle of the direction the first update found.
        {"omni cone narrowed", V(3, 0, 1),
         [](CSource3D& s, DS3DLISTENER&, ULONG*) {
             s.m_Set.dwInsideConeAngle = 30;
             s.m_Set.dwOutsideConeAngle = 90;
         },
         360, 360},
        {"omni cone narrowed part way, listener moved", V(-2, 1, -1),
         [](CSource3D& s, DS3DLISTENER& l, ULONG* pul) {
             s.m_Set.dwInsideConeAngle = 200;
             s.m_Set.dwOutsideConeAngle = 300;
             l.vPosition = V(0, 0, 1);
             *pul = CHANGE_LISTENER_POSITION;
         },
         360, 360},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DS3DLISTENER l;
        DefaultListenerRecord(&l);
        CSource3D s;
        s.Init(100);
        s.m_Set.vPosition = c.pos;
        s.m_Set.vConeOrientation = V(0, 0, 1);
        s.m_Set.dwInsideConeAngle = c.ulInside;
        s.m_Set.dwOutsideConeAngle = c.ulOutside;
        s.m_Set.lConeOutsideVolume = -3000;
        LISTENER3D_VIEW view{&l, V(1, 0, 0), CHANGE_LISTENER_NEW};
        ASSERT_NE(s.Update(view, 1.0f), 0u);
        ULONG ulListener = 0;
        c.change(s, l, &ulListener);
        // Right = top x front.
        view.right = V(l.vOrientTop.y * l.vOrientFront.z - l.vOrientTop.z * l.vOrientFront.y,
                       l.vOrientTop.z * l.vOrientFront.x - l.vOrientTop.x * l.vOrientFront.z,
                       l.vOrientTop.x * l.vOrientFront.y - l.vOrientTop.y * l.vOrientFront.x);
        view.ulChanges = ulListener;
        ASSERT_NE(s.Update(view, 1.0f), 0u);

        CSource3D f;
        f.Init(0);
        SOURCE_EXTENT e;
        s.GetExtent(&e);
        f.SetExtent(e);
        f.m_Set = s.m_Set;
        view.ulChanges = CHANGE_LISTENER_NEW;
        ASSERT_NE(f.Update(view, 1.0f), 0u);
        EXPECT_EQ(s.m_lAzimuthIndex, f.m_lAzimuthIndex);
        EXPECT_EQ(s.m_lElevationIndex, f.m_lElevationIndex);
        EXPECT_EQ(s.m_ulFront, f.m_ulFront);
        EXPECT_EQ(s.m_ulRear, f.m_ulRear);
        EXPECT_EQ(s.m_ulNearGain, f.m_ulNearGain);
        EXPECT_EQ(s.m_ulFarGain, f.m_ulFarGain);
        EXPECT_EQ(s.m_ul3DGain, f.m_ul3DGain);
        EXPECT_EQ(s.m_ulDoppler, f.m_ulDoppler);
        EXPECT_EQ(s.ConeAngle(), f.ConeAngle());
    }
}
