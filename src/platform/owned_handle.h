// The move-only owner of one operating-system handle, shared by both
// platforms' descriptors, kernel handles, sockets and file locks.
//
// `Traits` names the handle's type (`Value`), the value that means none
// (`none`), which values are handles (`valid`) and how one is given back
// (`close`, called once for every valid handle the owner still holds when it
// is reset, assigned over or destroyed). One thread uses an owner at a time.
#pragma once

#include <cstdint>
#include <utility>

namespace kiv::platform {

// The part of Traits shared by the handles kept as an intptr_t with -1 for
// none (sockets, file locks); each adds its own close.
struct IntptrHandleTraits {
  using Value = intptr_t;
  static constexpr intptr_t none = -1;
  static bool valid(intptr_t handle) { return handle != none; }
};

template <typename Traits>
class OwnedHandle {
 public:
  using Value = typename Traits::Value;

  OwnedHandle() = default;
  explicit OwnedHandle(Value handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Value get() const { return handle_; }
  bool valid() const { return Traits::valid(handle_); }
  // Gives the handle up without closing it; the owner then holds none.
  Value release() { return std::exchange(handle_, Traits::none); }
  // Closes the handle held, if any, and takes `handle` in its place.
  void reset(Value handle = Traits::none) {
    Value old = std::exchange(handle_, handle);
    if (Traits::valid(old)) Traits::close(old);
  }

 private:
  Value handle_ = Traits::none;
};

}  // namespace kiv::platform
