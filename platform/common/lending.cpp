// The buffers lent to a capture queue, the same on every platform: the
// bookkeeping, filling and delivery of lending.h, with no call into a sound
// system.
#include "common/lending.h"

#include <algorithm>

Lending::Lending(AudioQueueInputCallback callback, void* userData)
    : callback_(callback), userData_(userData) {}

AudioQueueBufferRef Lending::allocate(std::uint32_t capacity) {
    std::lock_guard guard(lock_);
    storage_.push_back(std::make_unique<unsigned char[]>(capacity));
    buffers_.push_back(
        std::make_unique<QueueBuffer>(QueueBuffer{storage_.back().get(), capacity, 0}));
    return buffers_.back().get();
}

bool Lending::owns(const QueueBuffer* buffer) const {
    return std::any_of(buffers_.begin(), buffers_.end(),
                       [buffer](const auto& b) { return b.get() == buffer; });
}

QueueStatus Lending::enqueue(AudioQueueBufferRef buffer) {
    std::lock_guard guard(lock_);
    if (!owns(buffer) || std::find(lent_.begin(), lent_.end(), buffer) != lent_.end())
        return queueErrorBadArgument;
    if (lost_)
        return queueErrorBadState;
    lent_.push_back(buffer);
    return 0;
}

QueueStatus Lending::start() {
    std::lock_guard guard(lock_);
    if (lost_ || stopped_ || started_)
        return queueErrorBadState;
    startedAt_ = Clock::now();
    started_ = true;
    return 0;
}

void Lending::stop() {
    std::lock_guard guard(callbackLock_);
    stopped_ = true;
}

Lending::State Lending::state() const {
    std::lock_guard guard(lock_);
    return State{lost_, started_, startedAt_};
}

void Lending::deliver(QueueBuffer* buffer) {
    std::lock_guard guard(callbackLock_);
    if (!stopped_)
        callback_(userData_, queue_, buffer, nullptr, 0, nullptr);
}

// The lock is let go while the bytes are copied and while the callback
// runs, so that the callback may hand the buffer straight back.
std::size_t Lending::take(const unsigned char* bytes, std::size_t count) {
    std::size_t taken = 0;
    while (count > 0 && !stopped_) {
        QueueBuffer* buffer = nullptr;
        std::uint32_t offset = 0;
        {
            std::lock_guard guard(lock_);
            if (lent_.empty() || lost_)
                return taken;
            buffer = lent_.front();
            offset = filling_;
        }
        const std::size_t room = buffer->capacity - offset;
        const std::size_t piece = count < room ? count : room;
        auto* target = static_cast<unsigned char*>(buffer->data) + offset;
        if (bytes != nullptr) {
            std::copy(bytes, bytes + piece, target);
            bytes += piece;
        } else {
            std::fill(target, target + piece, 0);
        }
        count -= piece;
        taken += piece;
        bool full = false;
        {
            std::lock_guard guard(lock_);
            filling_ = static_cast<std::uint32_t>(offset + piece);
            if (filling_ == buffer->capacity) {
                lent_.pop_front();
                filling_ = 0;
                full = true;
            }
        }
        if (full) {
            buffer->validBytes = buffer->capacity;
            deliver(buffer);
        }
    }
    return taken;
}

QueueBuffer* Lending::takeInProgress() {
    QueueBuffer* buffer = lent_.front();
    lent_.pop_front();
    buffer->validBytes = filling_;
    filling_ = 0;
    return buffer;
}

bool Lending::handOver() {
    QueueBuffer* buffer = nullptr;
    {
        std::lock_guard guard(lock_);
        if (lent_.empty() || lost_ || stopped_)
            return false;
        buffer = takeInProgress();
    }
    deliver(buffer);
    return true;
}

void Lending::lose() {
    QueueBuffer* last = nullptr;
    {
        std::lock_guard guard(lock_);
        if (lost_)
            return;
        lost_ = true;
        if (started_ && !lent_.empty())
            last = takeInProgress();
    }
    if (last != nullptr)
        deliver(last);
}
