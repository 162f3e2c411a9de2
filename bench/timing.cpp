/*
 * Order statistics over lists of measurements, each sorted first and then read by position.
 */
#include "timing.h"

#include <algorithm>
#include <cmath>

namespace bench {

double percentile(std::vector<double>& values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Ten values with share 0.95 give ceil(9.5) = 10, the largest; share 0 gives rank 0, which is
    // raised to 1.
    size_t rank = size_t(std::ceil(share * double(values.size())));
    if (rank == 0) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace bench
