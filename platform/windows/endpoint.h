// What the authorization service and the audio input queue on Windows
// share: owning COM pointers and the COM scope of a thread, the capture
// endpoint that the status query fixes for the capture, and the layer's one
// COM thread, on which the status query and then the capture run, with a
// bounded wait for a job's result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <mmdeviceapi.h>

namespace winlayer {

// How long any wait of the layer for the audio service may last, and how
// long a stream may bring no audio: a service that does not answer within it
// is treated as absent, as on Linux.
inline constexpr std::chrono::milliseconds patience{3000};

// Owns one reference to a COM object.
template <class T> class Com {
  public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Where a COM call stores the object it makes; what was held goes first.
    T** put() {
        reset();
        return &object_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    // Holds one more reference to object, in place of what was held.
    void share(T* object) {
        reset();
        object_ = object;
        if (object_ != nullptr)
            object_->AddRef();
    }
    // Lets go of the object without releasing it, for one whose owner may
    // never answer again.
    void leak() { object_ = nullptr; }
    void reset() {
        if (object_ != nullptr)
            object_->Release();
        object_ = nullptr;
    }

  private:
    T* object_ = nullptr;
};

// COM on the calling thread, in the multithreaded apartment, for as long as
// this lives. Every COM object of the thread must go before it.
class ComScope {
  public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    bool ok() const { return SUCCEEDED(result_); }

  private:
    HRESULT result_;
};

// Owns a Win32 handle that CloseHandle closes.
class Handle {
  public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// The default capture endpoint of the role that a voice is recorded for,
// eCommunications (where a user who has a headset for talking has put
// it), else the default endpoint of eConsole. Null when there is none. On
// a thread inside a ComScope.
bool defaultEndpoint(IMMDeviceEnumerator* enumerator, Com<IMMDevice>* device);

// The device enumerator, or false. On the layer's COM thread, where it is
// made once for every job; on another thread inside a ComScope, made anew.
bool enumerator(Com<IMMDeviceEnumerator>* made);

// The endpoint that the status query judged, by its id, while the
// autorelease-pool scope around the query is open; empty when no query
// fixed one, and the capture then records from the default endpoint.
std::wstring fixedEndpoint();
void fixEndpoint(const std::wstring& id);

// The layer's COM thread: one thread, in the multithreaded apartment, that
// runs the jobs handed to it in order, each to its end. It is made by the
// first job and lasts as long as the process; its objects go before its COM
// scope does.
class ComThread;

// Hands job to the COM thread; the thread that runs it, or null when no
// thread could be made. A job that hangs (an audio service that stopped
// answering) holds up every job after it: whoever gives up waiting for one
// abandons the thread, and the next job gets a new one.
std::shared_ptr<ComThread> post(std::function<void()> job);
void abandon(const std::shared_ptr<ComThread>& thread);

// Runs job on the COM thread, and waits up to patience for its result;
// nothing when it was late. A late job goes on and its result is dropped,
// so it must hold what it uses.
template <class T> std::optional<T> bounded(std::function<T()> job) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    const std::shared_ptr<ComThread> thread = post([shared, job = std::move(job)] {
        std::optional<T> result = job();
        std::lock_guard guard(shared->lock);
        shared->result = std::move(result);
        shared->finished = true;
        shared->done.notify_all();
    });
    if (!thread)
        return std::nullopt;
    std::unique_lock guard(shared->lock);
    if (!shared->done.wait_for(guard, patience, [&] { return shared->finished; })) {
        abandon(thread);
        return std::nullopt;
    }
    return std::move(shared->result);
}

} // namespace winlayer
