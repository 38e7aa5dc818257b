#pragma once
// One owner for whatever the system hands out and must get back exactly
// once: file handles and descriptors, kernel objects, mapped views. The
// types that hold one get their moves for free, and a moved-from owner owns
// nothing, so nothing is closed twice and nothing is left open.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace nimbra::platform {

// Traits: `Value`, the value that owns nothing (`invalid()`), and
// `close(Value)`, which gives one back and says whether the system took it
// without a complaint.
template <class Traits>
class UniqueHandle {
 public:
  using Value = typename Traits::Value;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Value value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());  // safe onto itself: released first, nothing to close
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

  // Gives up ownership without closing.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes what is owned (if anything), then owns `value`.
  void reset(Value value = Traits::invalid()) noexcept {
    Value old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Closes now, for a caller that reports a failed close (a file whose last
  // bytes may not have reached the disk); owns nothing afterwards, either
  // way. Nothing owned is a success.
  [[nodiscard]] bool close() noexcept {
    Value old = release();
    return old == Traits::invalid() || Traits::close(old);
  }

 private:
  Value value_ = Traits::invalid();
};

#ifdef _WIN32
// What CreateFileW opens; it fails with INVALID_HANDLE_VALUE, not null.
struct FileHandle {
  using Value = void*;
  static Value invalid() noexcept { return reinterpret_cast<void*>(~std::uintptr_t{0}); }
  static bool close(Value handle) noexcept;
};
// Other kernel objects (file mappings, processes, threads): null is none.
struct KernelHandle {
  using Value = void*;
  static Value invalid() noexcept { return nullptr; }
  static bool close(Value handle) noexcept;
};
#else
// A file descriptor.
struct FileHandle {
  using Value = int;
  static Value invalid() noexcept { return -1; }
  static bool close(Value fd) noexcept;
};
#endif

// A view of a file mapped into memory: where it starts and its length (the
// length only POSIX needs to unmap it).
struct MappedView {
  struct Value {
    const void* base = nullptr;
    std::size_t length = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  static Value invalid() noexcept { return {}; }
  static bool close(Value view) noexcept;
};

}  // namespace nimbra::platform
