// What the snapshot needs of the stored dataset descriptions before it records anything.
#pragma once

#include "interp/interp.hpp"

namespace kirv::charting {

// Refuses (with the histogram's `ValueError`, naming the column) a dataset whose histogram summary
// could not be made because a column's finite values have no equal-width bins with distinct edges,
// so that a snapshot is refused before any record of it is written. Datasets that make their own
// histograms, and None, pass.
void check_summary_bins(pybind11::handle dataset);

}  // namespace kirv::charting
