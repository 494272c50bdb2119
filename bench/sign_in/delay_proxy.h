#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace falvorn::bench {

/// A loopback TCP relay that holds every block of bytes for a one-way delay in each direction, so that
/// a client on 127.0.0.1 waits as it would for a server that far away. The kernel completes the client's
/// connect at once; the relay makes up for it by sending nothing from a new connection to the server
/// before one round trip has passed since the accept, as a real handshake would cost.
class DelayProxy {
public:
    /// Relays to 127.0.0.1:`target_port`; listens on an ephemeral loopback port.
    explicit DelayProxy(int target_port);
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const noexcept { return port_; }
    /// The one-way delay for connections accepted from now on.
    void set_delay(std::chrono::milliseconds one_way) { delay_ms_.store(one_way.count()); }
    /// Connections accepted so far.
    long accepted() const noexcept { return accepted_.load(); }

private:
    void accept_loop();

    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<long long> delay_ms_{0};
    std::atomic<long> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

}  // namespace falvorn::bench
