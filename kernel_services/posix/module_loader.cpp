// SPDX-License-Identifier: MIT
// POSIX backend: the loader's part. Hands process attach and detach, and each
// ending thread's detach, to DllMain one at a time.
#include <pthread.h>

#include "backend_internal.h"
#include "dll_main.h"
#include "kernel_control.h"
#include "kernel_services.h"

using posix_backend::BackendFault;
using posix_backend::MutexHold;

namespace {

// Held for every notification, so that they reach DllMain one at a time.
pthread_mutex_t LoaderMutex = PTHREAD_MUTEX_INITIALIZER;
bool Loaded;  // under LoaderMutex

// DllMain does not use the module handle; this stands in for one.
char ModuleImage;

}  // namespace

void posix_backend::DeliverThreadDetach()
{
    MutexHold hold(LoaderMutex);
    if (Loaded) {
        DllMain(&ModuleImage, DLL_THREAD_DETACH, nullptr);
    }
}

namespace kernel_control {

bool LoadModule()
{
    MutexHold hold(LoaderMutex);
    if (Loaded) {
        BackendFault("LoadModule: the module is loaded already");
    }
    if (DllMain(&ModuleImage, DLL_PROCESS_ATTACH, nullptr) == 0) {
        // As a Windows loader does for a refused attach.
        DllMain(&ModuleImage, DLL_PROCESS_DETACH, nullptr);
        return false;
    }
    Loaded = true;
    return true;
}

void LoadModuleForProgram()
{
    if (!LoadModule()) {
        BackendFault("the module refused to load");
    }
}

void UnloadModule()
{
    MutexHold hold(LoaderMutex);
    if (!Loaded) {
        BackendFault("UnloadModule: the module is not loaded");
    }
    DllMain(&ModuleImage, DLL_PROCESS_DETACH, nullptr);
    Loaded = false;
}

bool ModuleLoaded()
{
    MutexHold hold(LoaderMutex);
    return Loaded;
}

}  // namespace kernel_control
