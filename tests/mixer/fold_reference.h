// The fold-down matrices written out from the layout tables: [output plane][input plane].
#pragma once

#include <array>

#include "FoldDown.h"

namespace foldref
{

using Matrix = std::array<std::array<double, 8>, 8>; // [output plane][input plane]

// Builds the gains a fold-down should apply for a family, mode, engine channel count and
// virtualiser state. Expected starts from the identity matrix, so a plane that no branch touches
// is expected to pass unchanged, and then adds to rows or replaces them. A row is an output plane
// and a column an input plane. BASIC and BLEND share one branch and differ in their gains, while
// DOLBY and WIDE have their own.
enum Family
{
    BASIC,
    BLEND,
    DOLBY,
    WIDE
};

// In the shared branch k scales centre and LFE, a the surround on the same side and b the one on
// the opposite side.
constexpr double k = 0.70795, a = 0.87096, b = 0.48978;
enum
{
    L = PLANE_L,
    R = PLANE_R,
    Ls = PLANE_LS,
    Rs = PLANE_RS,
    C = PLANE_C,
    LFE = PLANE_LFE,
    Lb = PLANE_LB,
    Rb = PLANE_RB
};

inline Matrix Identity()
{
    Matrix m{};
    for (int i = 0; i < 8; i++)
    {
        m[i][i] = 1.0;
    }
    return m;
}

// Removes the plane's own identity gain as well, so a cleared row means silence unless it is
// filled in again.
inline void ClearRow(Matrix& m, int row)
{
    m[row].fill(0.0);
}

inline Matrix Expected(Family f, ULONG mode, ULONG n, bool v)
{
    Matrix m = Identity();
    bool b8 = n == 8;
    // The virtualiser switches the stereo fold off: mode 1 with v set falls to the other case.
    // Quad is tested before other, so mode 3 stays quad with or without v.
    bool stereo = (mode == 1 || mode == 4) && !v;
    bool quad = mode == 3 || mode == 5;
    bool other = mode == 6 || v;
    // Adds to the side rows, whose own gain of 1 stays. With six channels there are no backs to
    // fold and nothing changes.
    auto backsIntoSides = [&](double same, double cross) {
        if (b8)
        {
            m[Ls][Lb] += same, m[Ls][Rb] += cross, m[Rs][Lb] += cross, m[Rs][Rb] += same;
        }
    };
    switch (f)
    {
    case BASIC:
    case BLEND:
        if (stereo)
        {
            double same = f == BASIC ? 1.0 : a, cross = f == BASIC ? 0.0 : b;
            for (int side : {0, 1})
            {
                int out = side ? R : L;
                // These add to the identity row. For BLEND with six channels, L becomes L +
                // 0.70795 C + 0.70795 LFE + 0.87096 Ls + 0.48978 Rs; the rows of the folded planes
                // themselves stay as they were.
                m[out][C] += k, m[out][LFE] += k;
                m[out][side ? Rs : Ls] += same, m[out][side ? Ls : Rs] += cross;
                if (b8)
                {
                    m[out][side ? Rb : Lb] += same, m[out][side ? Lb : Rb] += cross;
                }
            }
        }
        else if (quad)
        {
            m[L][C] += k, m[L][LFE] += k, m[R][C] += k, m[R][LFE] += k;
            backsIntoSides(1.0, 0.0);
        }
        else if (mode == 19)
        {
            m[L][C] += k, m[R][C] += k;
            // Clears only what the centre plane outputs; its share in L and R sits in their rows
            // and remains. LFE is not folded in this mode.
            ClearRow(m, C);
            backsIntoSides(1.0, 0.0);
        }
        else if (mode == 20)
        {
            double g = f == BASIC ? 1.0 : k;
            m[L][C] += k, m[R][C] += k;
            m[L][Ls] += g, m[R][Rs] += g;
            if (b8)
            {
                m[L][Lb] += g, m[R][Rb] += g;
            }
            if (f == BLEND)
            {
                m[L][L] = 1.0, m[R][R] = 1.0;
            }
            // Sides and centre fall silent once folded into the fronts, while the LFE and back
            // planes keep their identity rows.
            ClearRow(m, Ls), ClearRow(m, Rs), ClearRow(m, C);
        }
        else if (other)
        {
            f == BASIC ? backsIntoSides(1.0, 0.0) : backsIntoSides(a, b);
        }
        break;
    case DOLBY:
        if (stereo)
        {
            // The fronts are replaced, not added to, so LFE gets no share here. Surround gains are
            // negative in L and positive in R. The back columns are filled even for six channels,
            // which does no harm because the test compares only the first n columns.
            ClearRow(m, L), ClearRow(m, R);
            m[L][L] = 0.376, m[L][C] = 0.265832, m[L][Ls] = -0.1388583, m[L][Rs] = -0.07811776;
            m[L][Lb] = -0.15922329, m[L][Rb] = -0.13608114;
            m[R][R] = 0.376, m[R][C] = 0.265832, m[R][Ls] = 0.07811776, m[R][Rs] = 0.1388583;
            m[R][Lb] = 0.13608114, m[R][Rb] = 0.15922329;
        }
        else if (quad)
        {
            // LFE is cleared too because it is scaled to 0.586 here; the centre row is left alone
            // and still passes at 1.
            ClearRow(m, L), ClearRow(m, R), ClearRow(m, Ls), ClearRow(m, Rs), ClearRow(m, LFE);
            m[L][L] = 0.586, m[L][C] = 0.414302, m[R][R] = 0.586, m[R][C] = 0.414302;
            m[Ls][Ls] = 0.248464, m[Ls][Lb] = 0.21641214, m[Ls][Rb] = 0.12174736;
            m[Rs][Rs] = 0.248464, m[Rs][Lb] = 0.12174736, m[Rs][Rb] = 0.21641214;
            m[LFE][LFE] = 0.586;
        }
        else if (other)
        {
            ClearRow(m, Ls), ClearRow(m, Rs);
            m[Ls][Ls] = 0.424, m[Ls][Lb] = 0.369304, m[Ls][Rb] = 0.20776;
            m[Rs][Rs] = 0.424, m[Rs][Lb] = 0.20776, m[Rs][Rb] = 0.369304;
        }
        break;
    case WIDE:
        // Other modes keep the identity matrix, even with the virtualiser on.
        if (mode != 1 && mode != 4 && mode != 20)
        {
            break;
        }
        if (v)
        {
            if (b8)
            {
                m[Ls][Lb] += 0.871, m[Ls][Rb] += 0.49, m[Rs][Lb] += 0.49, m[Rs][Rb] += 0.871;
            }
        }
        else
        {
            ClearRow(m, L), ClearRow(m, R);
            for (int side : {0, 1})
            {
                int out = side ? R : L;
                m[out][side ? R : L] = 0.5, m[out][side ? Rs : Ls] = 0.5, m[out][LFE] = 0.5;
                // Gives 0.3535535 for the centre; the backs below come to 0.4355 on the same side
                // and 0.245 across.
                m[out][C] = 0.5 * 0.707107;
                if (b8)
                {
                    m[out][side ? Rb : Lb] = 0.5 * 0.871, m[out][side ? Lb : Rb] = 0.5 * 0.49;
                }
            }
        }
        break;
    }
    return m;
}

} // namespace foldref
