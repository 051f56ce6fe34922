// A control that glides towards its target by a fixed fraction per sample and
// lands exactly on it once within 1e-6, so a settled control costs nothing.
#pragma once

#include <cmath>

namespace mpc {

struct Smoothed {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 1.0f;

    float next() {
        // Settled: the step would add nothing and the snap would give the
        // target, so both are skipped.
        if (current == target) {
            current = target;
            return current;
        }
        current += coefficient * (target - current);
        if (std::fabs(target - current) < 1e-6f) current = target;
        return current;
    }
    void snap() { current = target; }
};

}  // namespace mpc
