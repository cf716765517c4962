// SPDX-License-Identifier: MIT
// The one function behind every export of a stand-in system DLL (its .def
// file names them all): what the check reads is the export table alone.
typedef void* HANDLE;

int StandIn(void)
{
    return 0;
}

int __stdcall StandInEntry(HANDLE instance, unsigned long reason, void* reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
