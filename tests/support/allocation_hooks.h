// The sanitizers' malloc and free hooks, where a sanitizer runs (SCT_ALLOCATION_HOOKS is then 1):
// a program that watches every allocation installs its own with them.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SCT_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SCT_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef SCT_ALLOCATION_HOOKS
// g++ installs no header for the hooks, though its sanitizer runtimes have them.
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif
