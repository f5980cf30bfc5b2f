// Constants of the signal-processing code.
#pragma once

const double kPi = 3.14159265358979323846;
