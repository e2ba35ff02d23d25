#pragma once
// TurnGate: at most a fixed number of holders at once; a taker waits for a turn, holding
// nothing else while it waits.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace qvk {

class TurnGate {
public:
    // when_empty (which must not throw) runs each time the last held turn is given back, on the
    // thread that gave it back, after the gate has let go of its own lock.
    explicit TurnGate(std::size_t turns, std::function<void()> when_empty = {})
        : turns_(turns), when_empty_(std::move(when_empty)) {}
    TurnGate(const TurnGate&) = delete;
    TurnGate& operator=(const TurnGate&) = delete;

    // A held turn, given back once: by give_back() or when destroyed.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                give_back();
                gate_ = std::exchange(other.gate_, nullptr);
            }
            return *this;
        }
        ~Turn() { give_back(); }

        void give_back() noexcept {
            if (TurnGate* gate = std::exchange(gate_, nullptr)) gate->release();
        }

    private:
        friend class TurnGate;
        explicit Turn(TurnGate* gate) : gate_(gate) {}
        TurnGate* gate_ = nullptr;
    };

    // Blocks until fewer than the limit are held, then holds one.
    Turn wait_for_turn() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return held_ < turns_; });
        ++held_;
        return Turn(this);
    }

    // Blocks until fewer than the limit are held, holding none: for a sole taker that must
    // not start what needs the turn before there is one.
    void wait_for_free_turn() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return held_ < turns_; });
    }

private:
    void release() noexcept {
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            empty = --held_ == 0;
        }
        freed_.notify_one();
        if (empty && when_empty_) when_empty_();
    }

    const std::size_t turns_;
    const std::function<void()> when_empty_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t held_ = 0;
};

}  // namespace qvk
