// Arithmetic whose rounding the kernels spell out: one fused multiply-add
// (one rounding) and the correctly rounded square root, for float and double
// alike, so that generic code over T calls the same name.
#pragma once

#include <cmath>

#include "common/device.h"

namespace kessor {

KESSOR_DEVICE float fused_multiply_add(float a, float b, float c) { return fmaf(a, b, c); }
KESSOR_DEVICE double fused_multiply_add(double a, double b, double c) { return fma(a, b, c); }

KESSOR_DEVICE float rounded_sqrt(float x) { return sqrtf(x); }
KESSOR_DEVICE double rounded_sqrt(double x) { return sqrt(x); }

}  // namespace kessor
