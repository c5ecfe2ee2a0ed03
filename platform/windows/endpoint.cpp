// The shared part of the Windows layer's audio: the layer's COM thread, the
// capture endpoint that a status query fixes and the lookups of the default
// one. Nothing else belongs here.
#include "endpoint.h"

#include "pool.h"
#include "process.h"

#include <deque>
#include <system_error>

namespace winlayer {

class ComThread : public std::enable_shared_from_this<ComThread> {
  public:
    bool start() {
        try {
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void post(std::function<void()> job) {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
        changed_.notify_all();
    }

  private:
    // COM comes up once for every job, and so does the device enumerator,
    // which the jobs find through ownEnumerator. The jobs run even where COM
    // did not come up: their first COM call then fails, and they report it.
    void run() {
        ComScope com;
        Com<IMMDeviceEnumerator> devices;
        ownEnumerator = &devices;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;

    // The enumerator of the COM thread that runs on this thread, if any.
    static thread_local Com<IMMDeviceEnumerator>* ownEnumerator;
    friend bool enumerator(Com<IMMDeviceEnumerator>* made);
};

thread_local Com<IMMDeviceEnumerator>* ComThread::ownEnumerator = nullptr;

namespace {

// The thread that the next job goes to, until it is abandoned.
std::mutex threadLock;
std::shared_ptr<ComThread> current;

// The fixed endpoint lives in the autorelease-pool scope of the query that
// fixed it; once the scope closes, the capture goes back to the default.
std::mutex fixedLock;
std::weak_ptr<std::wstring> fixed;

bool makeEnumerator(Com<IMMDeviceEnumerator>* made) {
    return SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), made->putVoid())) &&
           *made;
}

} // namespace

std::shared_ptr<ComThread> post(std::function<void()> job) {
    std::lock_guard guard(threadLock);
    if (!current) {
        auto made = std::make_shared<ComThread>();
        if (!made->start())
            return nullptr;
        current = std::move(made);
    }
    current->post(std::move(job));
    return current;
}

void abandon(const std::shared_ptr<ComThread>& thread) {
    leftUnanswered();
    std::lock_guard guard(threadLock);
    if (current == thread)
        current.reset();
}

bool enumerator(Com<IMMDeviceEnumerator>* made) {
    Com<IMMDeviceEnumerator>* own = ComThread::ownEnumerator;
    if (own == nullptr)
        return makeEnumerator(made);
    if (!*own && !makeEnumerator(own))
        return false;
    made->share(own->get());
    return true;
}

bool defaultEndpoint(IMMDeviceEnumerator* devices, Com<IMMDevice>* device) {
    for (ERole role : {eCommunications, eConsole})
        if (SUCCEEDED(devices->GetDefaultAudioEndpoint(eCapture, role, device->put())) && *device)
            return true;
    device->reset();
    return false;
}

std::wstring fixedEndpoint() {
    std::lock_guard guard(fixedLock);
    const std::shared_ptr<std::wstring> id = fixed.lock();
    return id ? *id : std::wstring();
}

void fixEndpoint(const std::wstring& id) {
    auto kept = std::make_shared<std::wstring>(id);
    autorelease(kept);
    std::lock_guard guard(fixedLock);
    fixed = kept;
}

} // namespace winlayer
