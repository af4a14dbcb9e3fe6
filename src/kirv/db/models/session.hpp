// What the package root needs of the database session module.
#pragma once

#include <string>

#include "interp/interp.hpp"

namespace kirv::db::models::session {

// When `error` (or an error it was raised from) is the failure of opening the database on first use,
// a text for the user: which database (the URL with its password hidden), what went wrong (the
// error's type and message, as the driver gives it) and how to choose another one. Empty otherwise.
std::string open_failure(pybind11::handle error);

}  // namespace kirv::db::models::session
