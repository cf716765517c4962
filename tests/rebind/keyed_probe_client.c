// SPDX-License-Identifier: MIT
// A program that imports none of the four itself: it loads keyed_probe.dll
// (linked to it the ordinary way) and runs its probe.
__declspec(dllimport) int KeyedProbe(const char* expected);

int main(int argc, char** argv)
{
    return argc == 2 ? KeyedProbe(argv[1]) : 2;
}
