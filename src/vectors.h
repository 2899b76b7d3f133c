// Owned, zero-filled arrays of fixed length, sized once at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace storage {

// Every array of the model is allocated here, zero-filled. Throws
// std::bad_alloc when memory is exhausted.
void* AllocateZeroed(size_t count, size_t element_size);
void Release(void* p);

// Test seam: when set, asked before every allocation; true makes it fail.
using AllocFailHook = bool (*)(size_t bytes);
void SetAllocFailHook(AllocFailHook hook);

template <class T>
class Vector {
 public:
  Vector() = default;
  ~Vector() { Release(data_); }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;

  // Sizes the array once; every element is 0.
  void Allocate(size_t n) {
    Release(data_);
    data_ = nullptr;
    size_ = 0;
    data_ = static_cast<T*>(AllocateZeroed(n, sizeof(T)));
    size_ = n;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace storage

using TInt32Vector = storage::Vector<int32_t>;
using TInt64Vector = storage::Vector<int64_t>;
using TRealVector = storage::Vector<double>;
