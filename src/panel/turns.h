#pragma once
// TurnGate: at most a fixed number of holders at once; a taker waits for a turn, holding
// nothing else while it waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace qvk {

class TurnGate {
public:
    explicit TurnGate(std::size_t turns) : turns_(turns) {}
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

        // Whether that left no turn held.
        bool give_back() noexcept {
            TurnGate* gate = std::exchange(gate_, nullptr);
            return gate && gate->release();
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
        return take(lock);
    }

    // Like wait_for_turn, but waits only while fewer than max_waiting others wait and only until
    // deadline; nullopt when no turn was had by then (at once when max_waiting already wait).
    std::optional<Turn> try_wait_for_turn(std::size_t max_waiting, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (held_ >= turns_) {
            if (waiting_ >= max_waiting) return std::nullopt;
            ++waiting_;
            const bool freed = freed_.wait_until(lock, deadline, [this] { return held_ < turns_; });
            --waiting_;
            if (!freed) return std::nullopt;
        }
        return take(lock);
    }

    // Waits until a turn is taken or span has passed; whether none was held all that time.
    bool stays_empty_for(std::chrono::milliseconds span) {
        std::unique_lock lock(mutex_);
        if (held_ != 0) return false;
        const std::uint64_t taken = taken_;
        return !taken_now_.wait_for(lock, span, [&] { return taken_ != taken; });
    }

    // Blocks until fewer than the limit are held, holding none: for a sole taker that must
    // not start what needs the turn before there is one.
    void wait_for_free_turn() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return held_ < turns_; });
    }
    // The same for at most span; whether a turn is free.
    bool wait_for_free_turn(std::chrono::milliseconds span) {
        std::unique_lock lock(mutex_);
        return freed_.wait_for(lock, span, [this] { return held_ < turns_; });
    }

private:
    // Holds a turn that lock has seen free.
    Turn take(std::unique_lock<std::mutex>& lock) {
        ++held_;
        ++taken_;
        lock.unlock();
        taken_now_.notify_all();
        return Turn(this);
    }

    bool release() noexcept {
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            empty = --held_ == 0;
        }
        freed_.notify_one();
        return empty;
    }

    const std::size_t turns_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::condition_variable taken_now_;
    std::size_t held_ = 0;
    std::size_t waiting_ = 0;  // takers in try_wait_for_turn
    std::uint64_t taken_ = 0;  // turns taken so far
};

}  // namespace qvk
