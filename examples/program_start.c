/* SPDX-License-Identifier: MIT */
/*
 * Where the example program starts, in place of the toolchain's start-up code.
 *
 * mingw-w64's start-up code and runtime library (crt2.o, libmingw32,
 * libmingwex) are compiled for newer processors than the i486 and the Pentium
 * of Windows NT 4.0 and 2000: they hold CMOV instructions, which fault there.
 * A C program that needs nothing of what they do (command-line arguments,
 * static constructors, imported data without dllimport) can start here
 * instead, linked with -nostartfiles and this entry point. msvcrt.dll, the
 * system's C runtime, sets itself up as it loads.
 */
#include <stdlib.h>

int main(void);

/* gcc calls __main at the top of main to run static constructors, of which a
 * C program has none. */
void __main(void) {}

/* msvcrt's exit flushes the streams and ends the process with main's result. */
void __cdecl ProgramStart(void)
{
    exit(main());
}
