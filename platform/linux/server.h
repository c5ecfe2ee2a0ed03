// The one connection to the sound server that the Linux layer's services
// share: its event thread, its context, and bounded waits on both. Only the
// files of platform/linux include this header.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

namespace linuxlayer {

// A connected client of the sound server. Its event thread runs every
// callback that libpulse makes, with the event lock held.
class Server {
  public:
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The connection in use by this process, made on first use. Later calls
    // return the same one for as long as anybody holds it; it is also held
    // by the innermost autorelease-pool scope, so a status query and the
    // capture queue that follows it share one connection. Returns null and
    // stores libpulse's error code in *error when no connection could be
    // made within a few seconds.
    static std::shared_ptr<Server> shared(int* error);

    pa_context* context() const { return context_; }

    // Holds the event lock for the life of the object. Must not be taken on
    // the event thread, where callbacks already hold it.
    class Lock {
      public:
        explicit Lock(const Server& server);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held: waits until done() is true, for at most limit.
    // Returns done(). Callbacks that change what done() reads must call
    // wake().
    bool await(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

    // Wakes the thread in await so that it looks again. Called on the event
    // thread.
    void wake() const;

    // How long a single answer from the server may take before it counts as
    // no answer at all.
    static constexpr std::chrono::milliseconds patience{3000};

  private:
    Server() = default;
    bool connect(int* error);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

} // namespace linuxlayer
