/* SPDX-License-Identifier: MIT */
// The module's handler of the loader's notifications, and so its entry: each
// backend hands them to it (the Windows one from the image's entry point).
#ifndef TESMO_DLL_MAIN_H
#define TESMO_DLL_MAIN_H

#include <stdint.h>

// Takes the loader's notifications (reason DLL_PROCESS_ATTACH and so on, of
// kernel_services.h) one at a time, process attach first. Returns nonzero to
// accept, zero to refuse an attach. A refused attach is followed at once by
// DLL_PROCESS_DETACH, and then by no further call.
int DllMain(void* module, uint32_t reason, void* reserved);

#endif
