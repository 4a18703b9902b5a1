// Threads for the scanner library's background work (no R in here): each
// is started with every signal blocked, so that SIGINT and SIGTERM always
// go to R's own thread, which alone may handle them.
#ifndef TARNWELL_TARN_THREAD_H
#define TARNWELL_TARN_THREAD_H

#include <exception>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace tarnwell {

// Starts f on a new thread into *t; false if no thread could be had.
template <class F>
bool start_quiet_thread(std::thread* t, F&& f) {
    try {
#if !defined(_WIN32)
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            *t = std::thread(std::forward<F>(f));
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
        *t = std::thread(std::forward<F>(f));
#endif
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace tarnwell

#endif  // TARNWELL_TARN_THREAD_H
