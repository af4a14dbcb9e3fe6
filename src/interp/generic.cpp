// Generic classes made from C++ (see generic.hpp).
#include "interp/generic.hpp"

namespace kirv::interp {

// Builds subclasses of generic bases: the subclass helper subscripts a base with its own type
// variables and hands that to the general maker, which resolves it to real classes.
py::object make_generic_class(const std::string& module, const char* name, py::tuple orig_bases,
                              py::dict namespace_) {
    py::tuple bases = cached_attr("types", "resolve_bases")(orig_bases);
    // resolve_bases returns the very same tuple when nothing needed resolving, so identity
    // suffices; the entry lands in the caller's dict.
    if (!bases.is(orig_bases)) namespace_["__orig_bases__"] = orig_bases;
    return make_class(module, name, bases, namespace_);
}

py::object make_generic_subclass(py::module_& m, const char* name, py::object base, py::dict namespace_) {
    py::tuple parameters = base.attr("__parameters__");
    m.attr(base.attr("__name__").cast<std::string>().c_str()) = base;
    for (auto tv : parameters) m.attr(tv.attr("__name__").cast<std::string>().c_str()) = tv;
    std::string module = m.attr("__name__").cast<std::string>();
    // For parameters (T, S) this is Base[T, S], wrapped as the only base.
    return make_generic_class(module, name, py::make_tuple(base[parameters]), namespace_);
}

}  // namespace kirv::interp
