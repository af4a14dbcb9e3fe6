// Generic classes made from C++ (see generic.hpp).
#include "interp/generic.hpp"

namespace kirv::interp {

py::object make_generic_class(const std::string& module, const char* name, py::tuple orig_bases,
                              py::dict namespace_) {
    py::tuple bases = cached_attr("types", "resolve_bases")(orig_bases);
    if (!bases.is(orig_bases)) namespace_["__orig_bases__"] = orig_bases;
    return make_class(module, name, bases, namespace_);
}

}  // namespace kirv::interp
