#!/usr/bin/python3
"""Designs the capture converter's filters and writes them as C++ tables.

- Half-band (66 taps) and quarter-band (132 taps) low-passes: linear phase, symmetric, with the centre and
  outermost taps held at their fixed values and the others chosen by a minimax linear programme so that the
  pass band stays within 0.01 dB and the stop band at -60 dB or lower.
- 48,000 -> 44,100 Hz (147 phases x 24 taps) and 44,100 -> 48,000 Hz (160 phases x 20 taps): Kaiser-windowed
  sinc prototypes at 7,056,000 Hz, row p tap k = h[p + L k] (tap k weighs the input k samples back), each row
  scaled to sum 1. The 44.1 -> 48 kHz prototype has its zero crossings on the input grid (cut-off 22,050 Hz),
  so row 0 is a pure delay of 10 inputs.

Usage: design.py OUTPUT.cpp   (prints the measured responses, from the single-precision taps, to stdout)
"""
import sys

import numpy as np
from scipy.optimize import linprog

HIGH_RATE = 7056000.0


def symmetric_response(distinct, f):
    """Response of the even-length symmetric filter whose distinct values run from the centre pair outwards."""
    j = np.arange(len(distinct))
    return np.cos(2 * np.pi * np.outer(f, j + 0.5)) @ (2 * np.asarray(distinct, dtype=np.float64))


def design_band(n_distinct, fixed, pass_edge, stop_edge, pass_ripple_db, stop_db):
    """Minimax design of an even-length symmetric low-pass (frequencies relative to the input rate)."""
    dp = 10 ** (pass_ripple_db / 20) - 1
    ds = 10 ** (stop_db / 20)
    fp = np.linspace(0.0, pass_edge, 600)
    fs = np.linspace(stop_edge, 0.5, 1200)
    free = [j for j in range(n_distinct) if j not in fixed]
    rows, rhs = [], []
    for grid, target, tol in ((fp, 1.0, dp), (fs, 0.0, ds)):
        c = np.cos(2 * np.pi * np.outer(grid, np.arange(n_distinct) + 0.5)) * 2
        known = sum(c[:, j] * v for j, v in fixed.items())
        a = c[:, free]
        # |a x + known - target| <= t tol
        rows.append(np.hstack([a, -tol * np.ones((len(grid), 1))]))
        rhs.append(target - known)
        rows.append(np.hstack([-a, -tol * np.ones((len(grid), 1))]))
        rhs.append(known - target)
    a_ub = np.vstack(rows)
    b_ub = np.concatenate([rhs[0], rhs[1], rhs[2], rhs[3]])
    cost = np.zeros(len(free) + 1)
    cost[-1] = 1.0
    res = linprog(cost, A_ub=a_ub, b_ub=b_ub, bounds=[(None, None)] * len(free) + [(0, None)], method="highs")
    if not res.success:
        raise SystemExit("design failed: " + res.message)
    distinct = np.zeros(n_distinct)
    for j, v in fixed.items():
        distinct[j] = v
    distinct[free] = res.x[:-1]
    return distinct, res.x[-1]


def full_taps(distinct):
    half = np.asarray(distinct)[::-1]
    return np.concatenate([half, half[::-1]])


def bessel_i0(x):
    return np.i0(x)


def kaiser_prototype(length, centre, cutoff, beta):
    m = np.arange(length)
    t = (m - centre) * 2 * cutoff / HIGH_RATE
    r = (m - centre) / (length / 2.0)
    window = bessel_i0(beta * np.sqrt(np.clip(1 - r * r, 0, None))) / bessel_i0(beta)
    return np.sinc(t) * window


def rows_of(prototype, phases, taps):
    full = np.zeros(phases * taps)
    full[: len(prototype)] = prototype
    rows = full.reshape(taps, phases).T.copy()  # rows[p][k] = h[p + phases k]
    rows /= rows.sum(axis=1, keepdims=True)
    return rows.astype(np.float32)


def polyphase_db(rows, f):
    phases, taps = rows.shape
    h = rows.astype(np.float64).T.reshape(-1)  # h[p + phases k]
    j = np.arange(len(h))
    resp = np.exp(-2j * np.pi * np.outer(f, j) / HIGH_RATE) @ h / phases
    return 20 * np.log10(np.maximum(np.abs(resp), 1e-20))


def band_db(taps, f):
    j = np.arange(len(taps))
    resp = np.exp(-2j * np.pi * np.outer(f, j)) @ taps.astype(np.float64)
    return 20 * np.log10(np.maximum(np.abs(resp), 1e-20))


def report_band(name, taps, pass_edge, points, stop_edge):
    fp = np.linspace(0, pass_edge, 2000)
    ripple = np.max(np.abs(band_db(taps, fp)))
    stop = np.max(band_db(taps, np.linspace(stop_edge, 0.5, 4000)))
    pts = ", ".join("%.3f: %.2f dB" % (f, band_db(taps, [f])[0]) for f in points)
    print("%s: DC gain %.5f, pass 0-%.3f within %.4f dB, %s, stop from %.3f %.1f dB"
          % (name, float(np.sum(taps.astype(np.float64))), pass_edge, ripple, pts, stop_edge, stop))


def report_rows(name, rows, pass_edge, points, stop_edge):
    fp = np.linspace(0, pass_edge, 600)
    ripple = np.max(np.abs(polyphase_db(rows, fp)))
    stop = np.max(polyphase_db(rows, np.linspace(stop_edge, HIGH_RATE / 2, 20000)))
    pts = ", ".join("%.0f Hz: %.2f dB" % (f, polyphase_db(rows, [f])[0]) for f in points)
    print("%s: pass 0-%.0f Hz within %.4f dB, %s, stop from %.0f Hz %.1f dB"
          % (name, pass_edge, ripple, pts, stop_edge, stop))


def emit_array(out, decl, values):
    out.write("%s = {\n" % decl)
    flat = values.ravel()
    for i in range(0, len(flat), 6):
        out.write("    " + ", ".join("%.9g" % float(v) for v in flat[i:i + 6]) + ",\n")
    out.write("};\n")


def emit_rows(out, decl, rows):
    out.write("%s = {\n" % decl)
    for row in rows:
        out.write("    {" + ", ".join("%.9g" % float(v) for v in row) + "},\n")
    out.write("};\n")


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: design.py OUTPUT.cpp\n")
        return 2

    half_fixed = {0: 0.45693579, 1: 0.14219132, 2: -0.09561210, 3: -0.05550323, 4: 0.05431796,
                  5: 0.03133777, 6: -0.03760232, 32: 0.00071373692}
    half_distinct, half_t = design_band(33, half_fixed, 0.23, 0.28, 0.01, -60.0)
    half = full_taps(half_distinct).astype(np.float32)
    quarter_fixed = {0: 0.24820642, 1: 0.19769180, 65: 0.00016910749}
    quarter_distinct, quarter_t = design_band(66, quarter_fixed, 0.115, 0.14, 0.01, -60.0)
    quarter = full_taps(quarter_distinct).astype(np.float32)

    down = rows_of(kaiser_prototype(3234, 1616.5, 22700.0, 10.2), 147, 24)
    up = rows_of(kaiser_prototype(3200, 1600.0, 22050.0, 10.2), 160, 20)

    print("minimax bound (1 = on target): half-band %.3f, quarter-band %.3f" % (half_t, quarter_t))
    report_band("half-band", half, 0.23, [0.24, 0.25, 0.27], 0.28)
    report_band("quarter-band", quarter, 0.115, [0.125, 0.135], 0.14)
    report_rows("48 -> 44.1", down, 15000, [19000, 20000, 21500, 22050, 24000, 28000], 30000)
    report_rows("44.1 -> 48", up, 15000, [18000, 20000, 22050, 24000, 28000], 30000)
    print("48 -> 44.1 row 0: peak tap %d (%.6f), taps 22/23 %g %g; 44.1 -> 48 row 0 tap 10 %g"
          % (int(np.argmax(down[0])), down[0].max(), down[0][22], down[0][23], up[0][10]))

    with open(sys.argv[1], "w") as out:
        out.write("// Generated by tools/capturefilters/design.py; do not edit.\n")
        out.write("// Half-band and quarter-band: minimax linear-phase low-passes (pass band 0.01 dB, stop band\n")
        out.write("// -60 dB). 48 <-> 44.1 kHz: Kaiser-windowed sinc prototypes at 7,056,000 Hz, row p tap k =\n")
        out.write("// h[p + L k], each row scaled to sum 1.\n")
        out.write('#include "CaptureFilterTables.h"\n\n// clang-format off\n')
        emit_array(out, "const float g_afCaptureHalfBand[CAPTURE_HALF_BAND_TAPS]", half)
        emit_array(out, "const float g_afCaptureQuarterBand[CAPTURE_QUARTER_BAND_TAPS]", quarter)
        emit_rows(out, "const float g_afCapture48To441[CAPTURE_48_TO_441_PHASES][CAPTURE_48_TO_441_TAPS]", down)
        emit_rows(out, "const float g_afCapture441To48[CAPTURE_441_TO_48_PHASES][CAPTURE_441_TO_48_TAPS]", up)
        out.write("// clang-format on\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
