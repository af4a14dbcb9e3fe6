// Comparison runs over floating-point numbers (see condition_compare.hpp).
#include "core/condition_compare.hpp"

namespace kirv::core::condition::detail {

KIRV_DEFINE_COMPARE_RUN(float)
KIRV_DEFINE_COMPARE_RUN(double)

}  // namespace kirv::core::condition::detail
