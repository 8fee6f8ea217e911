// The blocks runtime's entry points, which GNUstep's headers expect beside the Objective-C runtime.
#pragma once
extern "C" {
void* _Block_copy(const void* block);
void _Block_release(const void* block);
}
#define Block_copy(x) ((__typeof(x))_Block_copy((const void*)(x)))
#define Block_release(x) _Block_release((const void*)(x))
