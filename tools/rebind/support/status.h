// SPDX-License-Identifier: MIT
// The tool's exit statuses, which are also the results of the check of an
// image and of a process: one scale, the worst of several results counts.
#pragma once

namespace rebind {

enum Status : int {
    StatusOk = 0,         // check: nothing takes the four from elsewhere; rewrite: done or nothing to do
    StatusElsewhere = 1,  // check only: some of the four come from another DLL than tesmo.dll
    StatusError = 2,      // not a readable 32-bit PE image, or a rewrite refused
};

}  // namespace rebind
