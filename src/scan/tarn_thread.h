// Threads for the scanner library's background work (no R in here): each
// is started with every signal blocked, so that SIGINT and SIGTERM always
// go to R's own thread, which alone may handle them.
#ifndef TARNWELL_TARN_THREAD_H
#define TARNWELL_TARN_THREAD_H

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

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

// Runs run(0), ..., run(runs - 1), run(0) on this thread and the others on
// helper threads (a run whose thread cannot be started is done here too),
// and returns when all are done. run must not throw.
template <class F>
void run_shares(std::size_t runs, F& run) {
    std::vector<std::thread> helpers;
    // joins the helpers however this scope is left
    struct Joiner {
        std::vector<std::thread>* threads;
        ~Joiner() {
            for (std::thread& t : *threads) {
                if (t.joinable()) t.join();
            }
        }
    } joiner{&helpers};
    helpers.reserve(runs);
    std::vector<std::size_t> here(1, 0);
    for (std::size_t r = 1; r < runs; ++r) {
        std::thread t;
        if (start_quiet_thread(&t, [&run, r] { run(r); })) {
            helpers.push_back(std::move(t));
        } else {
            here.push_back(r);
        }
    }
    for (std::size_t r : here) run(r);
}

}  // namespace tarnwell

#endif  // TARNWELL_TARN_THREAD_H
