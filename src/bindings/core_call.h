// The one way the bindings call into the core: once the Python arguments are
// converted and checked, the work runs with the interpreter lock released, so
// other Python threads run while the core computes.
//
// Signals. No Python code runs while the core holds a lock of its own: a
// signal handler that called the same index would wait for that lock for
// ever. So the work's interrupt poll only asks whether a signal with a Python
// handler arrived (SignalWatch); the work then stops between blocks and lets
// go of its locks, and the handlers run here. A handler that raised has its
// error raised by the call; when every handler returned, the work runs again
// from the start, and further arrivals of those same signals no longer stop
// it (their handlers run once it is done), so that a periodic signal cannot
// keep a long call from ever finishing. Handlers still pending when a call
// begins run before its work, those of signals that arrive during it before
// its result is built.
//
// Exit. CPython ends a thread that takes the interpreter lock back once the
// interpreter began to finalize, unwinding through every frame, which would
// mean std::terminate in a noexcept destructor or an OpenMP region. So the
// lock is taken back only here, in plain code, and a daemon thread still in
// the core at exit has its work stopped by the poll and then waits, holding
// nothing, for the process to end (see CoreCall::return_to_interpreter).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <bitset>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/interruption.h"

namespace quorel_kelvaro::bindings {

// The signals delivered to the process while the work of a main-thread call
// runs. The interpreter's own signal handler writes the number of every
// signal it takes to its wakeup fd: during the work that fd is a pipe of the
// watch's, which the poll reads without the interpreter lock and without
// running anything; the fd the caller had set gets the same bytes once the
// work is done. Threads other than the main one never run handlers, so their
// watch sees nothing.
class SignalWatch {
public:
    // With the interpreter lock held.
    void install();
    void restore();
    // Without it: whether a signal arrived that does not yet leave the work
    // alone (see defer_seen).
    bool pending();
    // The signals seen so far had handlers that returned: their later
    // arrivals in this call do not stop the work.
    void defer_seen();

private:
    bool installed_ = false;
    int previous_fd_ = -1;
    // Signal numbers read while installed, then those of the whole attempt
    // once restored; and those whose arrivals no longer stop the work.
    std::vector<unsigned char> arrived_;
    std::vector<unsigned char> seen_;
    std::bitset<256> deferred_;
    void read_arrivals(bool& fresh);
};

// The parts of call_core that are the same for every work.
class CoreCall {
public:
    // Runs the handlers of signals already pending, with no lock of the core
    // held; throws pybind11::error_already_set when one raised.
    CoreCall();
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    // The poll installed for the work: a signal arrived, or the interpreter
    // began to finalize while this thread (not the finalizing one) worked.
    static bool poll(void* call);

    void leave_interpreter();
    // Takes the interpreter lock back, or never returns: see the top of the
    // file.
    void return_to_interpreter();
    // After the work stopped for a signal: runs the handlers; false, with the
    // error set, when one raised.
    bool run_handlers();
    // After the work ended: runs the handlers of signals that arrived
    // meanwhile; throws pybind11::error_already_set when one raised.
    void run_late_handlers();

private:
    const bool stoppable_by_exit_;
    SignalWatch watch_;
    PyThreadState* thread_state_ = nullptr;
};

// Lets go of a reference the core held (a corpus it read in place). The last
// holder may be a thread working without the interpreter lock: the release
// then waits for the next call_core of any thread to end, rather than take
// the interpreter lock where the thread could not unwind from it.
void release_reference(PyObject* object);

namespace detail {

template <class Work>
auto call_core_for_result(Work& work) {
    using Result = decltype(work());
    CoreCall call;
    for (;;) {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool interrupted = false;
        {
            InterruptPollScope signals(&CoreCall::poll, &call);
            call.leave_interpreter();
            try {
                result.emplace(work());
            } catch (const Interrupted&) {
                interrupted = true;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            call.return_to_interpreter();
        }
        if (failure) std::rethrow_exception(failure);
        if (!interrupted) {
            call.run_late_handlers();
            return std::move(*result);
        }
        if (!call.run_handlers()) throw pybind11::error_already_set();
    }
}

}  // namespace detail

// Runs work() without the interpreter lock and returns what it returns. work
// must not touch any Python object: it reads only C++ data (buffers whose
// owners the caller keeps alive for the call), and it may run more than once
// (see the top of the file), each time from the same arguments.
template <class Work>
decltype(auto) call_core(Work&& work) {
    if constexpr (std::is_void_v<decltype(work())>) {
        auto work_with_result = [&] {
            work();
            return true;
        };
        detail::call_core_for_result(work_with_result);
    } else {
        return detail::call_core_for_result(work);
    }
}

}  // namespace quorel_kelvaro::bindings
