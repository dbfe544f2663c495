#pragma once
// Memory for the handlers of one recurring wait, such as a loop's timer that
// is set again and again. Setting it again must not fail for want of memory:
// a wait that could not be set would never come back. Two slots, because a
// cancelled wait may still be queued when the next one begins; anything
// larger or beyond them goes to the heap as usual.
#include <cstddef>
#include <memory>
#include <new>

namespace quelvane {

class HandlerSlots {
public:
    static constexpr size_t kSize = 256;

    HandlerSlots() = default;
    HandlerSlots(const HandlerSlots&) = delete;
    HandlerSlots& operator=(const HandlerSlots&) = delete;

    void* take(size_t n) {
        if (n <= kSize)
            for (Slot& s : slots_)
                if (!s.Used) {
                    s.Used = true;
                    return s.Bytes;
                }
        return ::operator new(n);
    }
    void give(void* p) noexcept {
        for (Slot& s : slots_)
            if (p == s.Bytes) {
                s.Used = false;
                return;
            }
        ::operator delete(p);
    }

private:
    struct Slot {
        alignas(std::max_align_t) unsigned char Bytes[kSize];
        bool Used = false;
    };
    Slot slots_[2];
};

// An allocator for a handler (asio::bind_allocator) that takes its memory
// from `slots`. It shares them: a cancelled wait may be freed after its owner
// has gone.
template <class T>
struct SlotAllocator {
    using value_type = T;
    std::shared_ptr<HandlerSlots> Slots;

    explicit SlotAllocator(std::shared_ptr<HandlerSlots> slots) noexcept : Slots(std::move(slots)) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& o) noexcept : Slots(o.Slots) {}

    T* allocate(size_t n) { return static_cast<T*>(Slots->take(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { Slots->give(p); }
    template <class U>
    bool operator==(const SlotAllocator<U>& o) const noexcept {
        return Slots == o.Slots;
    }
};

}  // namespace quelvane
