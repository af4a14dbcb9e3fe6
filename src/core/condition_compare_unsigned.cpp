// Comparison runs over unsigned integers and booleans (see condition_compare.hpp).
#include "core/condition_compare.hpp"

namespace kirv::core::condition::detail {

KIRV_DEFINE_COMPARE_RUN(std::uint8_t)
KIRV_DEFINE_COMPARE_RUN(std::uint16_t)
KIRV_DEFINE_COMPARE_RUN(std::uint32_t)
KIRV_DEFINE_COMPARE_RUN(std::uint64_t)

}  // namespace kirv::core::condition::detail
