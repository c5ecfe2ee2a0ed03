// The event thread of the Linux layer: libpulse's threaded main loop, the
// queue of jobs that reaches it, and the answers that come back from it.
// Only the files of platform/linux include this header; it implements no
// service of its own.
//
// The program's thread never calls libpulse and never takes its lock. It
// makes and starts the loop (neither reads a file) and hands everything else
// to the event thread as jobs. Every answer comes back through a Reply that
// the program's thread waits for on its own clock. Each hand-off between the
// two threads costs a wake-up, which on a busy machine is milliseconds, so
// the way to the first audio keeps them at four: the thread's start, the
// connection's answer, the stream's opening and its answer.
#pragma once

#include <pulse/pulseaudio.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace linuxlayer {

using Clock = std::chrono::steady_clock;

// How long one step of the conversation with the server (connecting, one
// question, opening a stream, a pause in the audio of a running stream) may
// take before it counts as no answer.
inline constexpr std::chrono::milliseconds patience{3000};

// An answer that one thread gives once and another waits for until a
// deadline. It is shared, so that an answer given after the waiter has left
// lands in live memory and is simply dropped.
template <typename T> class Reply {
  public:
    // Keeps the first answer; later ones are ignored.
    void give(T value) {
        std::lock_guard guard(lock_);
        if (value_)
            return;
        value_ = std::move(value);
        given_.notify_all();
    }

    // The answer, or nothing if none came before the deadline.
    std::optional<T> wait(Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        given_.wait_until(guard, deadline, [this] { return value_.has_value(); });
        return value_;
    }

  private:
    std::mutex lock_;
    std::condition_variable given_;
    std::optional<T> value_;
};

// One job for the event thread, made (and its memory taken) before it is
// posted, so that posting it needs no memory: a destructor may post the job
// that it made while the object was being built.
class Job {
  public:
    explicit Job(std::function<void()> run) { one_.push_back(std::move(run)); }

  private:
    friend class EventThread;
    std::list<std::function<void()>> one_;
};

class EventThread {
  public:
    EventThread() = default;
    // Frees the loop; the thread must have been stopped, or never started.
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Makes the loop and its wake-up. False when either cannot be made.
    bool make();

    // Queues first, then starts the thread on the core that the calling
    // thread runs on, which that thread gives up at once by waiting for an
    // answer: on a busy machine a new thread that may go to any core waits
    // for one, milliseconds at a time (a median of 3 ms with one busy
    // process a core), all of it before the first byte to the server. As its
    // first step the event thread takes back the cores that the calling
    // thread had; if the kernel refuses that, it asks for every core that it
    // is allowed, and it keeps the single core only if both fail. False when
    // the thread could not be started; first then never runs.
    bool start(Job first);

    // Runs job on the event thread, with the loop's lock held, where it may
    // call libpulse freely. Jobs run in the order in which they were posted.
    // A job must own (or outlive the connection with) whatever it touches,
    // since the caller may have stopped waiting for it. Takes no memory;
    // when the thread is gone, the job is kept and never runs.
    void post(Job job) noexcept;

    // The loop's interface, for the event thread's own calls.
    pa_mainloop_api* api() const;

    // Whether the caller is the event thread.
    bool inThread() const;

    // On the event thread, as its last job: stops listening for jobs.
    void closeWakeup();

    // Whether the thread was started; it then runs until stop().
    bool running() const { return running_; }

    // Stops the thread and waits for it. Only after its last job has
    // closed the wake-up and only from another thread.
    void stop();

  private:
    static void onJobs(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self);
    void takeBackCores();

    // Written by the program's thread before the start; after it, the
    // loop's own thread owns them.
    pa_threaded_mainloop* loop_ = nullptr;
    int wakeup_ = -1;
    pa_io_event* wakeupEvent_ = nullptr;
    bool running_ = false;
    // The cores that the thread takes back as its first step, empty when
    // it was started as it is. Written before the start; read by the event
    // thread's first job only.
    cpu_set_t cores_{};
    bool coresPending_ = false;

    // Any thread posts, the event thread takes; held only to move jobs.
    std::mutex jobsLock_;
    std::list<std::function<void()>> jobs_;
};

} // namespace linuxlayer
