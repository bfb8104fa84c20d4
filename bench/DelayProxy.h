/*
 * The constructor binds a listener on a kernel-chosen loopback port and starts the accepting
 * thread. Each accepted client gets a fresh connection to target_port_ and a Pair with three
 * threads. Forward copies the client to the service, ReadAnswer stamps each piece from the service
 * with its due time and queues it, and WriteAnswer passes the pieces to the client in order once
 * they are due. ReadAnswer and WriteAnswer share the Pair's queue, mutex and condition variable;
 * closed tells the writer that no more pieces will come. The destructor stops accepting, shuts
 * every socket, then wakes and joins each Pair's threads.
 */
#pragma once
// A relay on 127.0.0.1 that puts a service farther away: every piece of the service's answer
// is passed on `delay` after it arrived, so each request waits one `delay` more for its answer
// (a round trip of that length), while what the client sends goes on at once. For the
// benchmarks only: a thread per direction and connection, closed when the relay goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Bench {

class DelayProxy {
 public:
  DelayProxy(std::uint16_t target_port, std::chrono::milliseconds delay)
      : target_port_(target_port), delay_(delay) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose; getsockname then reads the chosen port back into address.
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the delay proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }

  ~DelayProxy() {
    // stopping_ is set first, so even an accept that succeeds ends the loop at its next check;
    // once accept4 fails, Accept returns.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard hold(mutex_);
      // Shutting both sockets makes the blocked recv calls in Forward and ReadAnswer return and
      // makes later sends fail, so every thread of the pair can end.
      for (const auto& pair : pairs_) {
        ::shutdown(pair->client.get(), SHUT_RDWR);
        ::shutdown(pair->server.get(), SHUT_RDWR);
      }
    }
    // The accepter has been joined, so pairs_ no longer grows and is read here without mutex_.
    // Setting closed wakes a WriteAnswer that waits on an empty queue.
    for (const auto& pair : pairs_) {
      {
        std::lock_guard hold(pair->mutex);
        pair->closed = true;
      }
      pair->changed.notify_all();
      for (std::thread& thread : pair->threads)
        thread.join();
    }
  }

  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  // pairs_ owns each Pair, while its threads hold a raw pointer; the Pair stays valid because the
  // destructor joins those threads before pairs_ is destroyed.
  struct Pair {
    Platform::FileDescriptor client;
    Platform::FileDescriptor server;
    std::mutex mutex;
    std::condition_variable changed;
    // The answer's pieces with the time each may go on.
    std::deque<std::pair<Clock::time_point, std::string>> answer;
    bool closed = false;
    std::vector<std::thread> threads;
  };

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // send may write only part of the data, so the loop continues from where it stopped.
      // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
      const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
      if (written <= 0)
        return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  void Accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return;
      auto pair = std::make_unique<Pair>();
      pair->client.Reset(client);
      pair->server.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in target = Loopback(target_port_);
      if (!pair->server || ::connect(pair->server.get(), reinterpret_cast<const sockaddr*>(&target),
                                     sizeof target) != 0) {
        // The pair is dropped and the next client is awaited.
        continue;
      }
      // TCP_NODELAY keeps Nagle's algorithm from holding small pieces, which would add its own
      // wait on top of delay_.
      const int one = 1;
      ::setsockopt(pair->client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(pair->server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Taken before the move into pairs_; the Pair's address does not change with that move.
      Pair* raw = pair.get();
      raw->threads.emplace_back([raw] { Forward(*raw); });
      raw->threads.emplace_back([this, raw] { ReadAnswer(*raw); });
      raw->threads.emplace_back([raw] { WriteAnswer(*raw); });
      std::lock_guard hold(mutex_);
      pairs_.push_back(std::move(pair));
    }
  }

  // What the client sends goes on at once.
  static void Forward(Pair& pair) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(pair.client.get(), buffer, sizeof buffer, 0);
      // On end of stream or an error, only the service's sending side is shut, so the service sees
      // the request end while its answer can still come back.
      if (got <= 0 || !WriteAll(pair.server.get(), buffer, static_cast<std::size_t>(got)))
        break;
    }
    ::shutdown(pair.server.get(), SHUT_WR);
  }

  void ReadAnswer(Pair& pair) {
    char buffer[64 * 1024];
    for (;;) {
      // recv runs outside the lock. With a 50 ms delay, pieces arriving at t=0 and t=10 ms are due
      // at 50 and 60 ms.
      const ssize_t got = ::recv(pair.server.get(), buffer, sizeof buffer, 0);
      std::lock_guard hold(pair.mutex);
      if (got <= 0) {
        pair.closed = true;
        pair.changed.notify_all();
        return;
      }
      pair.answer.emplace_back(Clock::now() + delay_,
                               std::string(buffer, static_cast<std::size_t>(got)));
      pair.changed.notify_all();
    }
  }

  static void WriteAnswer(Pair& pair) {
    std::unique_lock hold(pair.mutex);
    for (;;) {
      // An empty queue that is still open waits for a piece. A front that is not yet due waits
      // until its time, or until a new piece or a close wakes the thread early, and then checks
      // again.
      if (pair.answer.empty()) {
        if (pair.closed)
          break;
        pair.changed.wait(hold);
        continue;
      }
      const auto due = pair.answer.front().first;
      if (Clock::now() < due) {
        pair.changed.wait_until(hold, due);
        continue;
      }
      std::string piece = std::move(pair.answer.front().second);
      pair.answer.pop_front();
      // The lock is released while sending, so ReadAnswer can keep queuing during a slow write to
      // the client.
      hold.unlock();
      const bool sent = WriteAll(pair.client.get(), piece.data(), piece.size());
      hold.lock();
      if (!sent)
        break;
    }
    ::shutdown(pair.client.get(), SHUT_WR);
  }

  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  Platform::FileDescriptor listener_;
  std::uint16_t port_ = 0;
  // Read by the accepting thread while the destructor sets it.
  std::atomic<bool> stopping_{false};
  // Guards pairs_, which the accepting thread appends to.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::thread accepter_;
};

}  // namespace Quillbeacon::Bench
