#pragma once
// The failure guard of the loop's work.
namespace quelvane {

// Ends one connection's work when a call on its behalf fails by an
// exception (running out of memory): such work is owned by the loop, not by
// the call, so unwinding the call would not free it. The owner must then
// close what it holds and free itself (now, or when its last reference goes).
class Droppable {
public:
    // Calls f() on `d`'s behalf; if f throws, drops `d` (unless f has freed
    // it by then) and rethrows.
    // Guards may nest on one object; each learns whether it was freed.
    template <class F>
    static void guard(Droppable& d, F&& f) {
        Frame frame{true, d.alive_};
        d.alive_ = &frame;
        try {
            f();
        } catch (...) {
            if (frame.Alive) {
                d.alive_ = frame.Outer;
                // The outermost guard drops it; inner ones only pass the
                // failure on.
                if (!frame.Outer) d.drop();
            }
            throw;
        }
        if (frame.Alive) d.alive_ = frame.Outer;
    }

protected:
    Droppable() = default;
    Droppable(const Droppable&) = delete;
    Droppable& operator=(const Droppable&) = delete;
    ~Droppable() {
        for (Frame* f = alive_; f; f = f->Outer) f->Alive = false;
    }
    virtual void drop() noexcept {}

private:
    struct Frame {
        bool Alive;
        Frame* Outer;
    };
    Frame* alive_ = nullptr;
};

}  // namespace quelvane
