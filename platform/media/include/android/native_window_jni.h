#pragma once
// Windows of Java surfaces. The Surface object carries its window's id in the
// int field "mNativeObject"; a surface without one (0) gets a new window whose
// id is written back, so one surface always names the same window.
#include <android/native_window.h>
#include <jni.h>

extern "C" {
// The surface's window with one reference taken for the caller, or null (no
// surface, no such field, a window id no longer in the table).
android::ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface);
}
