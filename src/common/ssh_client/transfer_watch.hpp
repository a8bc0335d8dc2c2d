#pragma once
// One file transfer of a host-client kind, watched: every transfer makes
// progress or ends. The transfer reports each piece it moves; when no piece
// moves for the stall limit (vxdiag.ssh_client.transfer_stall_timeout, 60 s
// by default), the waits of the transferring thread end as they do for
// Ctrl-C (the watch is a CancelScope on that thread), and the transfer fails
// with TransferStalled, whose message names the transfer, the node and the
// setting. Ctrl-C stays an InterruptedError.
//
//   TransferWatch watch(fmt::format("download of {} from {}", remote, node), stall_seconds);
//   try { ... read a piece ...; watch.progress(); ... }
//   catch (const InterruptedError&) { ...clean up...; watch.rethrow_stop(); }
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/value.hpp"

namespace vxdiag {

// A transfer that moved no byte for the stall limit.
class TransferStalled : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "TransferStalled"; }
};

// vxdiag.ssh_client.transfer_stall_timeout of an inner configuration: whole
// seconds of silence after which a transfer is given up (60 when absent); a
// value that is no whole number of seconds fails, naming the setting.
int transfer_stall_setting(const Value& inner_config);
inline constexpr int kDefaultTransferStallSeconds = 60;

// The most a tar stream of one file of `size_on_node` bytes may hold: the
// file, its headers and the padding, with room to spare. Nothing when the
// size is not known.
inline std::optional<uint64_t> archive_cap(std::optional<uint64_t> size_on_node) {
    if (!size_on_node) return std::nullopt;
    return *size_on_node + (uint64_t{1} << 20);
}
inline std::string archive_too_large(uint64_t cap) {
    return "the node sent more than the " + std::to_string(cap) +
           " bytes its archive can hold for the size measured there";
}

class TransferWatch {
public:
    TransferWatch(std::string what, int stall_seconds);
    ~TransferWatch();
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // Bytes moved: the stall clock starts again.
    void progress() { last_.store(now_ms(), std::memory_order_relaxed); }
    bool stalled() const { return stall_.stop_requested(); }
    // Milliseconds since the last progress.
    long long idle_ms() const { return now_ms() - last_.load(std::memory_order_relaxed); }
    // Throws the reason the transfer must end, if any (InterruptedError or TransferStalled).
    void check() const;
    // For a wait that ended with InterruptedError: TransferStalled when the
    // stall ended it, else the InterruptedError again.
    [[noreturn]] void rethrow_stop() const;
    std::string stall_message() const;
    const std::string& what() const { return what_; }

private:
    static long long now_ms();

    std::string what_;
    int stall_seconds_;
    std::atomic<long long> last_;
    std::stop_source stall_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread timer_;
    CancelScope scope_;  // last: the thread's waits see the stall from here on
};

}  // namespace vxdiag
