// Comparison runs over signed integers (see condition_compare.hpp).
#include "core/condition_compare.hpp"

namespace kirv::core::condition::detail {

KIRV_DEFINE_COMPARE_RUN(std::int8_t)
KIRV_DEFINE_COMPARE_RUN(std::int16_t)
KIRV_DEFINE_COMPARE_RUN(std::int32_t)
KIRV_DEFINE_COMPARE_RUN(std::int64_t)

}  // namespace kirv::core::condition::detail
