#include "bench/sign_in/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

namespace falvorn::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One direction of one connection: a reader stamps each block with the time it may leave, a writer
// sends it then. Blocks leave in arrival order.
struct Pipe {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> blocks;  // an empty block: end of stream
};

void _pump(int from, int to, Clock::duration delay, Clock::time_point not_before) {
    auto pipe = std::make_shared<Pipe>();
    std::thread writer([pipe, to] {
        for (;;) {
            std::pair<Clock::time_point, std::string> block;
            {
                std::unique_lock lock(pipe->mutex);
                pipe->ready.wait(lock, [&] { return !pipe->blocks.empty(); });
                block = std::move(pipe->blocks.front());
                pipe->blocks.pop_front();
            }
            std::this_thread::sleep_until(block.first);
            if (block.second.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            std::size_t sent = 0;
            while (sent < block.second.size()) {
                const ssize_t n =
                    ::send(to, block.second.data() + sent, block.second.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
    });
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        const Clock::time_point due = std::max(Clock::now(), not_before) + delay;
        std::lock_guard lock(pipe->mutex);
        pipe->blocks.emplace_back(due,
                                  n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string());
        pipe->ready.notify_one();
        if (n <= 0) {
            break;
        }
    }
    writer.join();
}

int _connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

DelayProxy::DelayProxy(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("delay proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
}

void DelayProxy::accept_loop() {
    for (;;) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) {
            if (stopping_) {
                return;
            }
            continue;
        }
        const Clock::time_point accepted_at = Clock::now();
        ++accepted_;
        const Clock::duration delay = std::chrono::milliseconds(delay_ms_.load());
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Each connection lives on its own threads until both sides have closed; the relay's life is
        // the process's, so they are left to run.
        std::thread([client, accepted_at, delay, target = target_port_] {
            const int server = _connect_loopback(target);
            if (server < 0) {
                ::close(client);
                return;
            }
            // The client's first bytes would have left only once its handshake answer came back.
            std::thread upstream(_pump, client, server, delay, accepted_at + 2 * delay);
            _pump(server, client, delay, Clock::time_point{});
            upstream.join();
            ::close(server);
            ::close(client);
        }).detach();
    }
}

}  // namespace falvorn::bench
