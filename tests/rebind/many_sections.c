// SPDX-License-Identifier: MIT
// Ninety one-value sections, each its own section of the image: linked with
// minimal_image.c, a DLL with the 96 sections the loaders map at most.
#define MANY_NAME(n) #n
#define MANY_SECTION(n) __attribute__((section(".s" MANY_NAME(n)), used)) const int ManyValue##n = 1;
#define MANY_TEN(d)    \
    MANY_SECTION(d##0) \
    MANY_SECTION(d##1) \
    MANY_SECTION(d##2) \
    MANY_SECTION(d##3) \
    MANY_SECTION(d##4) \
    MANY_SECTION(d##5) \
    MANY_SECTION(d##6) \
    MANY_SECTION(d##7) \
    MANY_SECTION(d##8) \
    MANY_SECTION(d##9)

MANY_TEN(1)
MANY_TEN(2)
MANY_TEN(3)
MANY_TEN(4)
MANY_TEN(5)
MANY_TEN(6)
MANY_TEN(7)
MANY_TEN(8)
MANY_TEN(9)
