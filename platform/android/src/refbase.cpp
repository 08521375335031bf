#include <utils/RefBase.h>

namespace android {

namespace {
constexpr int32_t kInitialStrong = 0x10000000;
}

class RefBase::weakref_impl : public RefBase::weakref_type {
 public:
  explicit weakref_impl(RefBase* base) : mStrong(kInitialStrong), mWeak(0), mBase(base) {}
  std::atomic<int32_t> mStrong;
  std::atomic<int32_t> mWeak;
  RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
  // Never strongly referenced: nobody else can hold the weak block either
  // unless weak references were taken; free it when no weak reference is left.
  if (mRefs->mWeak.load() == 0) delete mRefs;
}

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}

void RefBase::incStrong(const void* id) const {
  weakref_impl* const refs = mRefs;
  refs->incWeak(id);
  int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
  if (c != kInitialStrong) return;
  refs->mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
  const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::forceIncStrong(const void* id) const { incStrong(id); }

void RefBase::decStrong(const void* id) const {
  weakref_impl* const refs = mRefs;
  // acq_rel rather than release plus a fence: same ordering, and visible to
  // ThreadSanitizer, which does not follow standalone fences.
  int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
  if (c == 1) {
    const_cast<RefBase*>(this)->onLastStrongRef(id);
    delete this;
  }
  refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const { return mRefs->mStrong.load(); }

RefBase* RefBase::weakref_type::refBase() const {
  return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
  static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
  if (c != 1) return;
  int32_t s = impl->mStrong.load();
  if (s == kInitialStrong) {
    // Only ever weakly referenced: the last weak reference owns the object.
    delete impl->mBase;
  } else if (s == 0) {
    delete impl;  // object already gone
  }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  incWeak(id);
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  int32_t c = impl->mStrong.load(std::memory_order_relaxed);
  for (;;) {
    if (c == kInitialStrong) {
      if (impl->mStrong.compare_exchange_weak(c, 1, std::memory_order_relaxed)) {
        impl->mBase->onFirstRef();
        return true;
      }
    } else if (c > 0) {
      if (impl->mStrong.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return true;
    } else {
      decWeak(id);
      return false;
    }
  }
}

int32_t RefBase::weakref_type::getWeakCount() const {
  return static_cast<const weakref_impl*>(this)->mWeak.load();
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  mRefs->incWeak(id);
  return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

}  // namespace android
