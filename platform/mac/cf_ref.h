// Ownership of CoreFoundation objects: one owner, released once, whatever path leaves the scope.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace platform::mac {

// Holds a reference obtained from a Create or Copy function and releases it with CFRelease.
template <class Ref>
class CFRef {
 public:
  CFRef() = default;
  explicit CFRef(Ref ref) : ref_(ref) {}
  ~CFRef() { reset(); }
  CFRef(CFRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFRef& operator=(CFRef&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CFRef(const CFRef&) = delete;
  CFRef& operator=(const CFRef&) = delete;

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset(Ref ref = nullptr) {
    if (ref_) CFRelease(ref_);
    ref_ = ref;
  }

 private:
  Ref ref_ = nullptr;
};

}  // namespace platform::mac
