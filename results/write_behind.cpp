// Writing a snapshot behind the steps.
#include "write_behind.h"

#include "parallel.h"

void write_behind::hold(int it, double t) {
    pending_ = true;
    pending_it_ = it;
    pending_t_ = t;
}

void write_behind::run() {
    if (!pending_) return;
    pending_ = false;
    const int err = write_held(pending_it_, pending_t_);
    if (pending_err_ == 0) pending_err_ = err;
}

int write_behind::settle_held() {
    // Every process writes behind the steps or none does, so only then is
    // there anything to agree on.
    if (!behind_) return 0;
    run();
    const int err = pending_err_;
    pending_err_ = 0;
    return par::agree_errors(err);
}
