// The rasteriser kit renders through poppler, which lets fontconfig load its configuration the
// first time a page names a font the file does not embed; fontconfig 2.14 leaks part of what its
// configuration parser allocates, once per process. LeakSanitizer is told to overlook
// fontconfig's allocations in every program that may load the kit. The runtime looks the hook up
// in the executable only: include this header in exactly one source file of each such program.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_RASTEREL_LSAN_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_RASTEREL_LSAN_HOOK 1
#endif
#endif

#ifdef QUILL_RASTEREL_LSAN_HOOK
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
