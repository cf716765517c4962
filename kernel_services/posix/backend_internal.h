// What the parts of the POSIX backend share among themselves.
#ifndef TESMO_POSIX_BACKEND_INTERNAL_H
#define TESMO_POSIX_BACKEND_INTERNAL_H

// Stops the process with a message naming the broken rule.
[[noreturn]] void BackendFault(const char* rule);

// Delivers DLL_THREAD_DETACH on the calling thread if the module is loaded.
// Called as a thread that has used the kernel services ends.
void DeliverThreadDetach();

#endif
