// Test-only natives for the bridge's media-library test: the real daemon in
// this process with the media-library plug-in and a simulated phone offering
// a large library, what the phone was asked to play, and native memory.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "library_phone.h"

namespace {

using appledevd::test::LibraryRig;
using appledevd::test::PlayedItems;

LibraryRig* R(jlong r) { return reinterpret_cast<LibraryRig*>(static_cast<intptr_t>(r)); }

}  // namespace

extern "C" {

// The rig, or 0 (the failed step on standard error).
JNIEXPORT jlong JNICALL Java_LibraryDriver_start(JNIEnv* env, jclass, jstring plugin,
                                                 jint tracks) {
  const char* path = env->GetStringUTFChars(plugin, nullptr);
  auto* rig = new LibraryRig;
  const char* failed = rig->start(path, tracks);
  env->ReleaseStringUTFChars(plugin, path);
  if (failed) {
    fprintf(stderr, "library rig: %s\n", failed);
    delete rig;
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(rig));
}

JNIEXPORT void JNICALL Java_LibraryDriver_stop(JNIEnv*, jclass, jlong rig) { delete R(rig); }

// PlayMediaLibraryItems the phone received so far.
JNIEXPORT jint JNICALL Java_LibraryDriver_plays(JNIEnv*, jclass, jlong rig) {
  return static_cast<jint>(
      R(rig)->phone().messagesWithId(iap2msg::PlayMediaLibraryItems.id).size());
}

// The n-th PlayMediaLibraryItems (1 the first) as {start index, ids...},
// waiting for it; null when it did not come.
JNIEXPORT jlongArray JNICALL Java_LibraryDriver_played(JNIEnv* env, jclass, jlong rig, jint n) {
  PlayedItems p;
  if (n < 1 || !appledevd::test::played_items(R(rig)->phone(), static_cast<size_t>(n), &p))
    return nullptr;
  std::vector<jlong> v{static_cast<jlong>(p.start)};
  for (uint64_t id : p.ids) v.push_back(static_cast<jlong>(id));
  jlongArray a = env->NewLongArray(static_cast<jsize>(v.size()));
  env->SetLongArrayRegion(a, 0, static_cast<jsize>(v.size()), v.data());
  return a;
}

// The texts of a new array the library returned (NULL-terminated); frees it.
JNIEXPORT jobjectArray JNICALL Java_LibraryDriver_take(JNIEnv* env, jclass, jlong array) {
  auto** a = reinterpret_cast<char**>(static_cast<intptr_t>(array));
  jsize n = 0;
  while (a && a[n]) n++;
  jobjectArray out = env->NewObjectArray(n, env->FindClass("java/lang/String"), nullptr);
  for (jsize i = 0; i < n; i++) {
    jstring s = env->NewStringUTF(a[i]);
    env->SetObjectArrayElement(out, i, s);
    env->DeleteLocalRef(s);
    free(a[i]);
  }
  free(a);
  return out;
}

// The values as native 64-bit integers (release them).
JNIEXPORT jlong JNICALL Java_LibraryDriver_longs(JNIEnv* env, jclass, jlongArray values) {
  jsize n = env->GetArrayLength(values);
  auto* p = static_cast<uint64_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(uint64_t)));
  env->GetLongArrayRegion(values, 0, n, reinterpret_cast<jlong*>(p));
  return static_cast<jlong>(reinterpret_cast<intptr_t>(p));
}

JNIEXPORT void JNICALL Java_LibraryDriver_release(JNIEnv*, jclass, jlong p) {
  free(reinterpret_cast<void*>(static_cast<intptr_t>(p)));
}

}  // extern "C"
