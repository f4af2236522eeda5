// The stepping threads. The particles are split into fixed contiguous ranges,
// one per thread. A thread steps its range through the whole run on its own,
// chunk after chunk, without waiting for the other ranges; it hands what it
// produces to the main thread through two rings of two pieces each:
//  - the screen crossings of its range as events (step, particle, bin index)
//    in step and particle order; a piece goes over when it is full and at the
//    end of every chunk, and the last piece of a chunk may carry the range's
//    divergence, after which the thread ends;
//  - after a snapshot step, the snapshot lines of its range as text.
// The main thread merges the events of all ranges in (step, particle) order,
// the order of the one-thread loop, counting them into hist or writing their
// warning lines, and stops at the earliest divergence just where that loop
// would stop. It writes each snapshot header and then the ranges' text in
// particle order. Every buffer is obtained in start_crew; nothing is
// allocated while stepping, and a thread is at most one chunk ahead of what
// the main thread has taken, so the rings bound all memory.
#include "run_context.h"

#include "results.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sched.h>
#include <thread>

namespace {

constexpr int events_per_piece = 4096;
constexpr std::size_t text_per_piece = std::size_t{512} << 10;

int core_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

} // namespace

struct crew {
    // A crossing of the screen (cppcheck misses the uses in brace lists).
    struct screen_event {
        // cppcheck-suppress unusedStructMember
        int it; // step
        // cppcheck-suppress unusedStructMember
        int i; // particle, from 0
        // cppcheck-suppress unusedStructMember
        int k; // bin index
    };

    struct event_piece {
        screen_event* e = nullptr;
        int n = 0;
        bool ready = false;    // handed to the main thread
        bool end = false;      // last piece of its chunk
        bool diverged = false; // the range diverged at step it, particle i
        int it = 0, i = 0;
        divergence div;
    };

    struct text_piece {
        char* text = nullptr;
        std::size_t len = 0;
        bool ready = false; // handed to the main thread
        bool last = false;  // last piece of the range's snapshot
    };

    struct stepper {
        int lo = 0, hi = 0; // particles lo to hi - 1, from 0
        event_piece ev[2];
        text_piece tx[2];
        long long ev_given = 0, ev_taken = 0; // pieces handed over / taken back
        long long tx_given = 0, tx_taken = 0;
        event_piece* cur = nullptr; // main thread: the piece being merged
        int pos = 0;                // main thread: its next event
        std::condition_variable wake;
        std::thread th;
    };

    run_context* ctx = nullptr;
    force_field f;
    stepping_geometry g;
    stepping_plan plan;
    int n = 0;
    stepper* s = nullptr;
    int started = 0; // threads running or to be joined

    std::mutex m;
    std::condition_variable main_wake; // only the main thread waits on it
    bool go = false;                   // every thread started
    bool quit = false;                 // the run ends early
    std::atomic<bool> halt{false};     // the same, read while stepping
};

namespace {

using event_piece = crew::event_piece;
using text_piece = crew::text_piece;
using stepper = crew::stepper;

// --- stepping thread side ---------------------------------------------------

// The next event piece to fill, once the main thread has given it back;
// nullptr when the run ends early.
event_piece* event_room(crew& c, stepper& s) {
    event_piece& p = s.ev[s.ev_given & 1];
    std::unique_lock<std::mutex> l(c.m);
    s.wake.wait(l, [&] { return !p.ready || c.quit; });
    if (c.quit) return nullptr;
    p.n = 0;
    p.end = false;
    p.diverged = false;
    return &p;
}

void hand_events(crew& c, stepper& s, event_piece& p) {
    {
        std::lock_guard<std::mutex> l(c.m);
        p.ready = true;
        ++s.ev_given;
    }
    c.main_wake.notify_one();
}

text_piece* text_room(crew& c, stepper& s) {
    text_piece& p = s.tx[s.tx_given & 1];
    std::unique_lock<std::mutex> l(c.m);
    s.wake.wait(l, [&] { return !p.ready || c.quit; });
    if (c.quit) return nullptr;
    return &p;
}

void hand_text(crew& c, stepper& s, text_piece& p) {
    {
        std::lock_guard<std::mutex> l(c.m);
        p.ready = true;
        ++s.tx_given;
    }
    c.main_wake.notify_one();
}

// Formats the snapshot lines of the range; false when the run ends early.
bool format_range(crew& c, stepper& s) {
    const double* state = c.ctx->state;
    int i = s.lo;
    do {
        text_piece* p = text_room(c, s);
        if (p == nullptr) return false;
        char* q = p->text;
        char* const end = p->text + text_per_piece;
        while (i < s.hi && end - q >= max_line) {
            q = put_i5_4e15(q, i + 1, state + 4 * static_cast<std::size_t>(i), 4);
            ++i;
        }
        p->len = static_cast<std::size_t>(q - p->text);
        p->last = i == s.hi;
        hand_text(c, s, *p);
    } while (i < s.hi);
    return true;
}

// The life of one stepping thread: every chunk of the plan for its range.
void step_range(crew& c, stepper& s) {
    {
        std::unique_lock<std::mutex> l(c.m);
        s.wake.wait(l, [&] { return c.go || c.quit; });
        if (c.quit) return;
    }
    const force_field& f = c.f;
    const stepping_geometry& g = c.g;
    double* const state = c.ctx->state;
    divergence div;
    for (long long a = 1; a <= c.plan.itmax;) {
        const int b = chunk_end(c.plan, a);
        event_piece* p = event_room(c, s);
        if (p == nullptr) return;
        for (long long st = a; st <= b; ++st) {
            if (c.halt.load(std::memory_order_relaxed)) return;
            const int it = static_cast<int>(st);
            const double t = it * g.dt;
            for (int i = s.lo; i < s.hi; ++i) {
                bool crossed;
                int k;
                if (!advance(f, g, t, state + 4 * static_cast<std::size_t>(i), crossed, k, div)) {
                    p->diverged = true;
                    p->it = it;
                    p->i = i;
                    p->div = div;
                    p->end = true;
                    hand_events(c, s, *p);
                    return;
                }
                if (!crossed) continue;
                if (p->n == events_per_piece) {
                    hand_events(c, s, *p);
                    p = event_room(c, s);
                    if (p == nullptr) return;
                }
                p->e[p->n++] = {it, i, k};
            }
        }
        p->end = true;
        hand_events(c, s, *p);
        if (snapshot_after(c.plan, b) && !format_range(c, s)) return;
        a = static_cast<long long>(b) + 1;
    }
}

// --- main thread side ---------------------------------------------------------

// The next piece of a thread's ring (events or text), once the thread has
// handed it over; taken counts the pieces the main thread has taken back.
template <class piece> piece& take(crew& c, piece (&ring)[2], long long taken) {
    piece& p = ring[taken & 1];
    std::unique_lock<std::mutex> l(c.m);
    c.main_wake.wait(l, [&] { return p.ready; });
    return p;
}

// Hands a piece back to its thread for refilling.
template <class piece> void give_back(crew& c, stepper& s, piece& p, long long& taken) {
    {
        std::lock_guard<std::mutex> l(c.m);
        p.ready = false;
        ++taken;
    }
    s.wake.notify_one();
}

event_piece& take_events(crew& c, stepper& s) {
    return take(c, s.ev, s.ev_taken);
}
void give_back(crew& c, stepper& s, event_piece& p) {
    give_back(c, s, p, s.ev_taken);
}
text_piece& take_text(crew& c, stepper& s) {
    return take(c, s.tx, s.tx_taken);
}
void give_back(crew& c, stepper& s, text_piece& p) {
    give_back(c, s, p, s.tx_taken);
}

// Ends every thread (at once when the run ends early) and joins it.
void join_all(crew& c, bool early) {
    if (early) {
        {
            std::lock_guard<std::mutex> l(c.m);
            c.quit = true;
        }
        c.halt.store(true, std::memory_order_relaxed);
        for (int w = 0; w < c.n; ++w)
            c.s[w].wake.notify_one();
    }
    for (int w = 0; w < c.started; ++w)
        c.s[w].th.join();
    c.started = 0;
}

void release(crew* c) {
    for (int w = 0; w < c->n; ++w) {
        std::free(c->s[w].ev[0].e);
        std::free(c->s[w].ev[1].e);
        std::free(c->s[w].tx[0].text);
        std::free(c->s[w].tx[1].text);
    }
    delete[] c->s;
    delete c;
}

} // namespace

int crew_size(const run_context& ctx) {
    long long n = ctx.threads == 0 ? core_count() : ctx.threads;
    if (n > ctx.p.nmax) n = ctx.p.nmax;
    return n > 1 ? static_cast<int>(n) : 1;
}

crew* start_crew(run_context& ctx, const stepping_plan& plan) {
    const int n = crew_size(ctx);
    if (n <= 1) return nullptr;
    crew* c = new (std::nothrow) crew;
    if (c == nullptr) return nullptr;
    c->s = new (std::nothrow) stepper[n];
    if (c->s == nullptr) {
        delete c;
        return nullptr;
    }
    c->n = n;
    c->ctx = &ctx;
    c->f = {ctx.p.q, ctx.p.nbar, ctx.xbar, ctx.ybar};
    c->g = make_geometry(ctx.p);
    c->plan = plan;

    // Buffers that cannot be obtained, or threads that cannot be started,
    // leave the run to the one-thread loop: its results are the same.
    bool ok = true;
    const long long nmax = ctx.p.nmax;
    for (int w = 0; w < n; ++w) {
        stepper& s = c->s[w];
        s.lo = static_cast<int>(nmax * w / n);
        s.hi = static_cast<int>(nmax * (w + 1) / n);
        for (int j = 0; j < 2; ++j) {
            s.ev[j].e = static_cast<crew::screen_event*>(
                std::malloc(events_per_piece * sizeof(crew::screen_event)));
            s.tx[j].text = static_cast<char*>(std::malloc(text_per_piece));
            ok = ok && s.ev[j].e != nullptr && s.tx[j].text != nullptr;
        }
    }
    if (ok) {
        try {
            for (; c->started < n; ++c->started) {
                stepper& s = c->s[c->started];
                s.th = std::thread(step_range, std::ref(*c), std::ref(s));
            }
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        join_all(*c, true);
        release(c);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> l(c->m);
        c->go = true;
    }
    for (int w = 0; w < n; ++w)
        c->s[w].wake.notify_one();
    return c;
}

void crew_steps(crew& c) {
    for (int w = 0; w < c.n; ++w) {
        stepper& s = c.s[w];
        s.cur = &take_events(c, s);
        s.pos = 0;
    }
    double* const hist = c.ctx->hist;
    const int ns = c.g.ns;
    for (;;) {
        // The range whose next event, or divergence, comes first in step and
        // particle order; a range that has finished the chunk has none.
        int best = -1, bit = 0, bi = 0;
        for (int w = 0; w < c.n; ++w) {
            stepper& s = c.s[w];
            while (s.pos == s.cur->n && !s.cur->end) {
                give_back(c, s, *s.cur);
                s.cur = &take_events(c, s);
                s.pos = 0;
            }
            int it, i;
            if (s.pos < s.cur->n) {
                it = s.cur->e[s.pos].it;
                i = s.cur->e[s.pos].i;
            } else if (s.cur->diverged) {
                it = s.cur->it;
                i = s.cur->i;
            } else {
                continue;
            }
            if (best < 0 || it < bit || (it == bit && i < bi)) {
                best = w;
                bit = it;
                bi = i;
            }
        }
        if (best < 0) break;
        stepper& s = c.s[best];
        if (s.pos == s.cur->n) {
            // Everything before this divergence has been counted or written.
            const divergence div = s.cur->div;
            join_all(c, true);
            release(&c);
            diverged(div);
        }
        count_crossing(hist, ns, s.cur->e[s.pos].k);
        ++s.pos;
    }
    for (int w = 0; w < c.n; ++w)
        give_back(c, c.s[w], *c.s[w].cur);
}

void crew_snapshot(crew& c, int it, double t) {
    char head[max_line];
    output_raw(head, static_cast<std::size_t>(put_header(head, it, t, c.ctx->p.nmax) - head));
    for (int w = 0; w < c.n; ++w) {
        stepper& s = c.s[w];
        for (;;) {
            text_piece& p = take_text(c, s);
            output_raw(p.text, p.len);
            const bool last = p.last;
            give_back(c, s, p);
            if (last) break;
        }
    }
    output_raw("\n\n", 2);
}

void end_crew(crew* c) {
    join_all(*c, false);
    release(c);
}
