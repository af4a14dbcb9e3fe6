// Work that must not stop half-way, such as a database transaction with its commit or rollback,
// and the interpreter's interrupt (SIGINT: Ctrl-C, a notebook's "interrupt kernel"), which raises
// KeyboardInterrupt wherever the interpreter happens to be.
#pragma once

#include <optional>

#include "interp/interp.hpp"

namespace kirv::interp {

// Holds the interrupt back for the life of a stretch of work. In the main thread, while the
// handler in force is an interpreter function (the default one, which raises KeyboardInterrupt, or
// the user's own), an interrupt that comes during the stretch is noted instead of handled; `end`
// puts the handler back and hands the noted interrupt to it, once the work is done. A stretch inside
// another adds nothing. Other threads, and a SIGINT the interpreter does not handle (ignored, or
// left to the system), are left alone.
class HeldInterrupts {
public:
    // What happens to an interrupt that is already waiting to be handled as the stretch starts:
    // `Raise` lets it raise then, before any of the work; `Hold` holds it back with the others, for
    // work that is done even so (completing the record of what the interrupt stopped).
    enum class Waiting { Raise, Hold };

    explicit HeldInterrupts(Waiting waiting = Waiting::Raise);
    // Left without `end` (by an error `end` was not told of): the handler is put back, and an
    // interrupt held back comes again as a signal, handled at the interpreter's next check.
    ~HeldInterrupts();
    // The stretch's work is over: the handler is put back and an interrupt held back is handed to it
    // now; what the handler raises is thrown. Called while `error` goes on, what the handler raises
    // takes its place, as an error raised while handling it (`error` is its context).
    void end(const py::error_already_set* error = nullptr);

    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    friend class PassedInterrupts;
    friend struct Holder;
    // The handler this stretch replaced; none when it replaced none.
    py::object replaced_;
    // Whether an interrupt came while the stretch held them back.
    bool noted_ = false;
    // What the handler raised for an interrupt it was handed while this stretch holds them back (one
    // that was waiting as a `Hold` stretch started, or that came as a passage ended).
    std::optional<py::error_already_set> raised_;
};

// Within a stretch that holds interrupts back, lets them through again for the life of a scope: for
// work that is not the stretch's own and may take long (the handlers of an event, a post to a
// server), done where the stretch may stop. An interrupt held back so far is handed on as the scope
// starts. Elsewhere it does nothing.
class PassedInterrupts {
public:
    PassedInterrupts();
    ~PassedInterrupts();

    PassedInterrupts(const PassedInterrupts&) = delete;
    PassedInterrupts& operator=(const PassedInterrupts&) = delete;

private:
    // Holds interrupts back again for the stretch.
    void close();
    HeldInterrupts* stretch_ = nullptr;
};

}  // namespace kirv::interp
