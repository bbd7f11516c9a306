// The one way the bindings call into the core: once the Python arguments are
// converted and checked, the work runs with the interpreter lock released, so
// other Python threads run while the core computes, and a signal (Ctrl-C)
// stops a long operation between its blocks of work.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "common/interruption.h"

namespace quorel_kelvaro::bindings {

// The core's interrupt poll: runs the interpreter's signal handlers, which
// needs the lock (taken here, whether or not this thread holds it). A handler
// that raised (KeyboardInterrupt from the default SIGINT handler) leaves its
// error set for call_core to raise.
inline bool python_signal_raised(void* /*context*/) {
    pybind11::gil_scoped_acquire lock;
    return PyErr_CheckSignals() != 0;
}

// Runs work() without the interpreter lock and returns what it returns. work
// must not touch any Python object: it reads only C++ data (buffers whose
// owners the caller keeps alive for the call). When a signal handler raised
// during the work, its error is raised here instead of the work's result.
template <class Work>
decltype(auto) call_core(Work&& work) {
    InterruptPollScope signals(&python_signal_raised, nullptr);
    try {
        pybind11::gil_scoped_release release;
        return std::forward<Work>(work)();
    } catch (const Interrupted&) {
        // The release above has ended, so the lock is held again here.
        throw pybind11::error_already_set();
    }
}

}  // namespace quorel_kelvaro::bindings
