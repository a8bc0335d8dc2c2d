/*
 * Reads the stall limit from the inner configuration and runs the watch on one transfer. The
 * constructor starts a timer thread that compares the time since the last progress() with the
 * limit; once the limit is reached it requests stop on the stall source, and the CancelScope built
 * from that source's token ends the transferring thread's waits. The destructor sets done_ and
 * wakes the timer before joining it. check() and rethrow_stop() turn an ended wait into
 * TransferStalled or InterruptedError.
 */
#include "common/ssh_client/transfer_watch.hpp"

#include <fmt/format.h>

#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

// Takes a JSON integer or a string of digits with blanks and tabs trimmed: " 90 " gives 90, while
// "1.5", 1.5, 0 and 86401 all fail.
int transfer_stall_setting(const Value& inner) {
    Value v = vxdiag_inner_key(inner, "ssh_client", "transfer_stall_timeout");
    if (v.is_null()) return kDefaultTransferStallSeconds;
    long long n = 0;
    bool ok = false;
    if (v.is_number_integer()) {
        n = v.get<long long>();
        ok = true;
    } else if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
        std::string s = b == std::string::npos ? "" : t.substr(b, e - b + 1);
        // Fewer than 10 digits keeps std::stoll from overflowing; the range check below does the
        // rest.
        ok = !s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string::npos;
        if (ok) n = std::stoll(s);
    }
    if (!ok || n < 1 || n > 24LL * 3600)
        throw VXDIAGException(fmt::format(
            "inner configuration vxdiag.ssh_client.transfer_stall_timeout must be a whole number of seconds from 1 to "
            "86400, got {0}",
            value_text(v)));
    return static_cast<int>(n);
}

long long TransferWatch::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TransferWatch::TransferWatch(std::string what, int stall_seconds)
    : what_(std::move(what)), stall_seconds_(std::max(1, stall_seconds)), last_(now_ms()),
      scope_(stall_.get_token()) {
    timer_ = std::thread([this] {
        std::unique_lock<std::mutex> lk(mu_);
        const long long limit = static_cast<long long>(stall_seconds_) * 1000;
        while (!done_) {
            long long idle = now_ms() - last_.load(std::memory_order_relaxed);
            // Once stop is requested the thread returns, so later progress cannot undo a stall.
            if (idle >= limit) {
                stall_.request_stop();
                return;
            }
            // Sleeps for the time left, but never more than 200 ms. With a limit of 60000 and
            // 59950 idle, it sleeps 50 ms. The destructor's notify ends the sleep early.
            cv_.wait_for(lk, std::chrono::milliseconds(std::min<long long>(limit - idle, 200)));
        }
    });
}

TransferWatch::~TransferWatch() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        done_ = true;
    }
    cv_.notify_all();
    timer_.join();
}

std::string TransferWatch::stall_message() const {
    return fmt::format("{0} stalled: no data moved for {1} s (vxdiag.ssh_client.transfer_stall_timeout)", what_,
                       stall_seconds_);
}

void TransferWatch::check() const {
    if (!interrupted()) return;
    rethrow_stop();
}

void TransferWatch::rethrow_stop() const {
    // Ctrl-C wins over a stall that happened at the same time.
    if (stalled() && !(interrupt_pending() && !interrupt_shielded())) throw TransferStalled(stall_message());
    throw InterruptedError();
}

}  // namespace vxdiag
