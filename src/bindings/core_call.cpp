// The parts of call_core that do not depend on the work: the signal watch,
// leaving and retaking the interpreter lock, the end of a thread that worked
// in the core while the interpreter finalized, and references released later.
#include "bindings/core_call.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorel_kelvaro::bindings {

namespace {

// --- The watch's pipe, one per process, used by the main thread alone.

int pipe_read_fd = -1;
int pipe_write_fd = -1;
// While a main-thread call has the pipe installed as the wakeup fd: the fd
// it replaced (-1 for none). kNotInstalled otherwise. Read by the fork
// handler, which runs on another thread.
constexpr int kNotInstalled = -2;
std::atomic<int> installed_in_place_of{kNotInstalled};
// In a child forked while the parent's main thread had the pipe installed:
// the wakeup fd is still the pipe's write end, which the child pointed at
// /dev/null, and the fd the parent's call would have put back.
int stale_wakeup_fd = -1;
int stale_previous_fd = -1;

// The pipe is shared with a forked child: the child's signals would land in
// the parent's watch, and the child's watch would read the parent's. The
// child gets a pipe of its own when it first needs one.
void forget_pipe_in_child() {
    if (pipe_write_fd < 0) return;
    const int previous = installed_in_place_of.exchange(kNotInstalled);
    if (previous != kNotInstalled) {
        // The interpreter still writes to this fd number; keep it, harmless.
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, pipe_write_fd);
            fcntl(pipe_write_fd, F_SETFD, FD_CLOEXEC);
            close(null_fd);
        }
        stale_wakeup_fd = pipe_write_fd;
        stale_previous_fd = previous;
    } else {
        close(pipe_write_fd);
    }
    close(pipe_read_fd);
    pipe_read_fd = pipe_write_fd = -1;
}

bool have_pipe() {
    static const bool handler_registered = pthread_atfork(nullptr, nullptr, &forget_pipe_in_child) == 0;
    if (!handler_registered) return false;
    if (pipe_read_fd >= 0) return true;
    int fds[2];
    // Non-blocking both ways: the interpreter writes from its signal handler.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    pipe_read_fd = fds[0];
    pipe_write_fd = fds[1];
    return true;
}

// signal.set_wakeup_fd, kept for the life of the process (never released:
// the interpreter may be gone when the process ends). Null when unavailable.
PyObject* wakeup_fd_setter() {
    static PyObject* const setter = [] {
        PyObject* module = PyImport_ImportModule("signal");
        PyObject* function = module != nullptr ? PyObject_GetAttrString(module, "set_wakeup_fd") : nullptr;
        Py_XDECREF(module);
        if (function == nullptr) PyErr_Clear();
        return function;
    }();
    return setter;
}

// Sets the wakeup fd; the one it replaced, or kNotInstalled (no error left
// set) when the interpreter refused.
int set_wakeup_fd(int fd) {
    PyObject* setter = wakeup_fd_setter();
    if (setter == nullptr) return kNotInstalled;
    PyObject* previous = PyObject_CallFunction(setter, "i", fd);
    if (previous == nullptr) {
        PyErr_Clear();
        return kNotInstalled;
    }
    const long value = PyLong_AsLong(previous);
    Py_DECREF(previous);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return static_cast<int>(value);
}

// --- Threads in the core, and the end of a thread at exit.

thread_local bool working_in_core = false;
std::atomic<int> threads_in_core{0};

// Runs at the end of the interpreter's finalization, before the process's
// own exit handlers: waits until every thread that was in the core has
// stopped (at its next poll, or at the end of a block that does not poll),
// so that none still computes while the exit handlers tear down the runtime
// libraries under it.
void wait_for_threads_in_core() {
    while (threads_in_core.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A thread that may not take the interpreter lock back: it holds no lock of
// the core and no Python object, and waits here until the process ends.
[[noreturn]] void stay_until_process_ends() {
    for (;;) pause();
}

// --- References released later.

// Made on first use, not at load: the module's static initialisers run before
// the entry point checks the processor, so they must hold no x86-64-v3 code,
// and a namespace-scope vector's construction and destructor registration would.
std::mutex later_mutex;
std::vector<PyObject*>& released_later() {
    static std::vector<PyObject*> pending;
    return pending;
}

void release_references_left_for_later() {
    std::vector<PyObject*> now;
    {
        const std::lock_guard<std::mutex> lock(later_mutex);
        now.swap(released_later());
    }
    for (PyObject* object : now) Py_DECREF(object);
}

}  // namespace

void SignalWatch::install() {
    if (!_PyOS_IsMainThread() || !have_pipe()) return;
    int previous = set_wakeup_fd(pipe_write_fd);
    if (previous == kNotInstalled) return;
    if (stale_wakeup_fd >= 0) {
        if (previous == stale_wakeup_fd) previous = stale_previous_fd;
        close(stale_wakeup_fd);
        stale_wakeup_fd = -1;
    }
    previous_fd_ = previous;
    installed_ = true;
    installed_in_place_of.store(previous);
}

void SignalWatch::read_arrivals(bool& fresh) {
    unsigned char bytes[64];
    ssize_t count;
    while ((count = read(pipe_read_fd, bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            arrived_.push_back(bytes[i]);
            if (!deferred_[bytes[i]]) fresh = true;
        }
    }
}

bool SignalWatch::pending() {
    if (!installed_) return false;
    bool fresh = false;
    read_arrivals(fresh);
    return fresh;
}

void SignalWatch::restore() {
    if (!installed_) return;
    installed_in_place_of.store(kNotInstalled);
    set_wakeup_fd(previous_fd_);
    installed_ = false;
    bool fresh = false;
    read_arrivals(fresh);
    // The caller's fd gets what it would have got (its reader may be an
    // event loop that dispatches on these bytes); a full one drops them, as
    // the interpreter's handler would.
    if (previous_fd_ >= 0 && !arrived_.empty()) {
        const ssize_t written = write(previous_fd_, arrived_.data(), arrived_.size());
        static_cast<void>(written);
    }
    seen_.insert(seen_.end(), arrived_.begin(), arrived_.end());
    arrived_.clear();
}

void SignalWatch::defer_seen() {
    for (unsigned char signal_number : seen_) deferred_.set(signal_number);
    seen_.clear();
}

CoreCall::CoreCall() : stoppable_by_exit_(!_Py_IsFinalizing()) {
    static const bool waits_at_exit = Py_AtExit(&wait_for_threads_in_core) == 0;
    static_cast<void>(waits_at_exit);
    release_references_left_for_later();
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

bool CoreCall::poll(void* call) {
    auto* self = static_cast<CoreCall*>(call);
    if (self->stoppable_by_exit_ && _Py_IsFinalizing()) return true;
    return self->watch_.pending();
}

void CoreCall::leave_interpreter() {
    watch_.install();
    threads_in_core.fetch_add(1);
    working_in_core = true;
    thread_state_ = PyEval_SaveThread();
}

// Once the interpreter finalizes, CPython ends a thread that takes its lock
// back by unwinding it (pthread_exit). Such a thread neither takes the lock
// nor unwinds here: its frames below hold Python objects, which would be
// released without the lock during the finalization. A thread that began
// to wait for the lock before the finalization began is caught as it is
// ended; it is left in the catch clause for good, so the forced unwind is
// never completed nor swallowed.
void CoreCall::return_to_interpreter() {
    working_in_core = false;
    threads_in_core.fetch_sub(1);
    if (stoppable_by_exit_ && _Py_IsFinalizing()) stay_until_process_ends();
    try {
        PyEval_RestoreThread(thread_state_);
    } catch (abi::__forced_unwind&) {
        stay_until_process_ends();
    }
    watch_.restore();
    release_references_left_for_later();
}

bool CoreCall::run_handlers() {
    if (PyErr_CheckSignals() != 0) return false;
    watch_.defer_seen();
    return true;
}

void CoreCall::run_late_handlers() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

void release_reference(PyObject* object) {
    if (!working_in_core && PyGILState_Check()) {
        Py_DECREF(object);
        return;
    }
    const std::lock_guard<std::mutex> lock(later_mutex);
    released_later().push_back(object);
}

}  // namespace quorel_kelvaro::bindings
