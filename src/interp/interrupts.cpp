#include "interp/interrupts.hpp"

#include <csignal>

namespace kirv::interp {

namespace {

// The stretch whose holding handler is in place; none while no stretch holds interrupts back, and
// during a passage. Touched only in the main thread, holding the interpreter's lock.
HeldInterrupts* holding_stretch = nullptr;

}  // namespace

// The handler that holds interrupts back: it notes one for the stretch in force; called with none in
// force (kept, and put in place again, by someone else), it raises KeyboardInterrupt, as the
// interpreter's default handler does.
struct Holder {
    static py::object function() {
        static auto* handler = new py::object(py::cpp_function(
            [](py::handle, py::handle) {
                if (!holding_stretch) {
                    PyErr_SetNone(PyExc_KeyboardInterrupt);
                    throw py::error_already_set();
                }
                holding_stretch->noted_ = true;
            },
            py::arg("signalnum"), py::arg("frame")));  // never destroyed: outlives the interpreter's teardown
        return *handler;
    }
};

namespace {

py::object holder() { return Holder::function(); }

bool in_main_thread() {
    py::object main = cached_attr("threading", "main_thread")();
    return PyThread_get_thread_ident() == main.attr("ident").cast<unsigned long>();
}

// Puts `handler` in place for SIGINT. The interpreter first runs the handlers of signals waiting to
// be handled, and when one of them raises it changes nothing: the call is then made again (the
// signal whose handler raised no longer waits). The first error raised is returned.
std::optional<py::error_already_set> put(py::handle handler) {
    std::optional<py::error_already_set> first;
    py::object signal = cached_attr("signal", "signal");
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            signal(py::int_(SIGINT), handler);
            return first;
        } catch (py::error_already_set& e) {
            if (!first) first = e;
        }
    }
    return first;
}

// Hands an interrupt to `handler` as the interpreter does, with the frame that runs now.
void hand(py::handle handler) {
    PyFrameObject* running = PyEval_GetFrame();
    py::object frame = running ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(running))
                               : py::object(py::none());
    handler(py::int_(SIGINT), frame);
}

}  // namespace

HeldInterrupts::HeldInterrupts(Waiting waiting) {
    if (!in_main_thread()) return;
    py::object current = cached_attr("signal", "getsignal")(py::int_(SIGINT));
    // Held already by an outer stretch, or not the interpreter's to handle.
    if (current.is(holder()) || !PyCallable_Check(current.ptr())) return;
    if (waiting == Waiting::Raise) {
        // A waiting interrupt raises here, before any of the work.
        cached_attr("signal", "signal")(py::int_(SIGINT), holder());
    } else {
        raised_ = put(holder());
        if (!cached_attr("signal", "getsignal")(py::int_(SIGINT)).is(holder())) {
            std::optional<py::error_already_set> raised = std::move(raised_);
            raised_.reset();
            if (raised) throw *raised;
            return;
        }
    }
    replaced_ = std::move(current);
    holding_stretch = this;
}

HeldInterrupts::~HeldInterrupts() {
    if (!replaced_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        put(replaced_);  // a waiting interrupt is noted by the holder first
    } catch (...) {
    }
    replaced_ = py::object();
    holding_stretch = nullptr;
    if (noted_ || raised_) PyErr_SetInterrupt();
    noted_ = false;
    raised_.reset();
    PyErr_Restore(type, value, traceback);
}

void HeldInterrupts::end(const py::error_already_set* error) {
    if (!replaced_) return;
    py::object handler = std::move(replaced_);
    std::optional<py::error_already_set> raised = put(handler);  // a waiting interrupt is noted first
    replaced_ = py::object();
    holding_stretch = nullptr;
    bool interrupted = noted_;
    noted_ = false;
    std::optional<py::error_already_set> earlier = std::move(raised_);
    raised_.reset();
    try {
        if (earlier) throw *earlier;
        if (raised) {
            // Another signal's handler raised: that error goes on, and the interrupt comes again.
            if (interrupted) PyErr_SetInterrupt();
            throw *raised;
        }
        if (interrupted) hand(handler);
    } catch (py::error_already_set& instead) {
        if (error && !instead.value().is(error->value()) && instead.value().attr("__context__").is_none())
            instead.value().attr("__context__") = error->value();
        throw;
    }
}

PassedInterrupts::PassedInterrupts() {
    HeldInterrupts* stretch = holding_stretch;
    if (!stretch || !in_main_thread()) return;
    if (stretch->raised_) {
        py::error_already_set earlier = *stretch->raised_;
        stretch->raised_.reset();
        throw earlier;
    }
    if (stretch->noted_) {
        stretch->noted_ = false;
        hand(stretch->replaced_);
    }
    std::optional<py::error_already_set> raised = put(stretch->replaced_);  // one coming meanwhile is noted
    holding_stretch = nullptr;
    stretch_ = stretch;
    if (!raised && !stretch->noted_) return;
    bool interrupted = stretch->noted_;
    stretch->noted_ = false;
    try {
        if (raised) throw *raised;
        hand(stretch->replaced_);
    } catch (...) {
        stretch->noted_ = raised && interrupted;
        close();
        throw;
    }
}

PassedInterrupts::~PassedInterrupts() {
    if (!stretch_) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        close();
    } catch (...) {
    }
    PyErr_Restore(type, value, traceback);
}

void PassedInterrupts::close() {
    HeldInterrupts* stretch = stretch_;
    stretch_ = nullptr;
    // An interrupt waiting now is handled first, by the handler in place: what it raises is thrown
    // when the stretch ends.
    std::optional<py::error_already_set> raised = put(holder());
    holding_stretch = stretch;
    if (raised && !stretch->raised_) stretch->raised_ = std::move(raised);
}

}  // namespace kirv::interp
