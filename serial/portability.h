#pragma once
// The one place where the compilers and systems the project builds for differ in what the
// sources say. Everything else that differs lives in the *_posix.cpp (any POSIX system),
// *_linux.cpp and *_win32.cpp files the build chooses.

#if defined(_WIN32) && defined(__GNUC__)
// mingw-w64 with __USE_MINGW_ANSI_STDIO: the C99 printf family, which the checker calls
// gnu_printf (plain printf would check against msvcrt's and refuse %zu and %lld).
#define QUORVEL_PRINTF(formatIndex, firstArg) \
    __attribute__((format(gnu_printf, formatIndex, firstArg)))
#elif defined(__GNUC__)
#define QUORVEL_PRINTF(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define QUORVEL_PRINTF(formatIndex, firstArg)
#endif
