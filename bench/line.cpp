/*
 * Bounds throughput by the window and by the slower direction.
 */
#include "line.h"

#include <algorithm>

namespace bench {

double LineModel::ceiling(int window) const
{
    return std::min(window / round_trip(), 1 / std::max(request_time(), answer_time()));
}

}  // namespace bench
