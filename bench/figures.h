#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace falvorn::bench {

/// The median of some samples: on a shared machine a few runs that wait for a core pull the mean up.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace falvorn::bench
