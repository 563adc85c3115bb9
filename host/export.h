// Symbol visibility for the host contract and the plug-in.
// The plug-in is built with hidden visibility; only what is marked here crosses the library edge.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TESSARINE_EXPORT __attribute__((visibility("default")))
#else
#define TESSARINE_EXPORT
#endif

// Declared by the host contract, defined by the host's kernel library.
#define TESSARINE_KERNEL_API TESSARINE_EXPORT
// Defined by the colour conversion module.
#define TESSARINE_COLOR_API TESSARINE_EXPORT
// Defined by this plug-in.
#define TESSARINE_SCT_API TESSARINE_EXPORT
