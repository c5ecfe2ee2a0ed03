// The Linux layer's event thread: libpulse's threaded loop, where it starts,
// and how jobs reach it. No service is implemented here, and nothing here
// speaks to the sound server.
#include "eventthread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace linuxlayer {
namespace {

// Gives the calling thread the cores of mask. Should the kernel refuse that
// set (a cgroup's cores changed in between, say), it asks for every core
// there is, which the kernel narrows to those the thread may use; a thread
// left on one core would make every later step of a busy machine wait for
// that core.
void restoreCores(const cpu_set_t& mask) {
    if (sched_setaffinity(0, sizeof mask, &mask) == 0)
        return;
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &every);
    [[maybe_unused]] const int kept = sched_setaffinity(0, sizeof every, &every);
}

} // namespace

EventThread::~EventThread() {
    if (wakeupEvent_ != nullptr)
        api()->io_free(wakeupEvent_);
    if (loop_ != nullptr)
        pa_threaded_mainloop_free(loop_);
    if (wakeup_ >= 0)
        close(wakeup_);
}

bool EventThread::make() {
    loop_ = pa_threaded_mainloop_new();
    wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop_ == nullptr || wakeup_ < 0)
        return false;
    wakeupEvent_ = api()->io_new(api(), wakeup_, PA_IO_EVENT_INPUT, onJobs, this);
    return wakeupEvent_ != nullptr;
}

pa_mainloop_api* EventThread::api() const {
    return pa_threaded_mainloop_get_api(loop_);
}

bool EventThread::inThread() const {
    return loop_ != nullptr && pa_threaded_mainloop_in_thread(loop_);
}

bool EventThread::start(Job first) {
    // Queued before the thread starts, so that its first look at the
    // wake-up finds the job: the start is the only hand-off before it runs.
    post(std::move(first));
    CPU_ZERO(&cores_);
    cpu_set_t allowed;
    const int here = sched_getcpu();
    bool pinned = here >= 0 && sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(here, &one);
        cores_ = allowed;
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    coresPending_ = pinned;
    running_ = pa_threaded_mainloop_start(loop_) >= 0;
    if (pinned)
        restoreCores(allowed);
    return running_;
}

void EventThread::takeBackCores() {
    if (!coresPending_)
        return;
    coresPending_ = false;
    restoreCores(cores_);
}

void EventThread::post(Job job) noexcept {
    {
        std::lock_guard guard(jobsLock_);
        jobs_.splice(jobs_.end(), job.one_);
    }
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice, and a failed write only means
    // that the event thread is gone, in which case nothing would run the
    // job anyway.
    [[maybe_unused]] const ssize_t written = write(wakeup_, &one, sizeof one);
}

void EventThread::onJobs(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* self = static_cast<EventThread*>(data);
    self->takeBackCores();
    std::uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        return;
    std::list<std::function<void()>> jobs;
    {
        std::lock_guard guard(self->jobsLock_);
        jobs.swap(self->jobs_);
    }
    // The last job may close the wake-up and let the program's thread free
    // this object, so nothing of it is touched after the jobs have run.
    for (auto& job : jobs)
        job();
}

void EventThread::closeWakeup() {
    api()->io_free(wakeupEvent_);
    wakeupEvent_ = nullptr;
}

void EventThread::stop() {
    pa_threaded_mainloop_stop(loop_);
    running_ = false;
}

} // namespace linuxlayer
