// GCC's objc/runtime.h defines object_getClass inline through a struct member of `id`, which clang
// rejects under ARC; the inline body is renamed out of the way and the function declared plainly.
#pragma once
#define object_getClass(ignored) talvona_gcc_object_getClass(struct objc_object* object)
#include_next <objc/runtime.h>
#undef object_getClass
extern "C" Class object_getClass(id object);
