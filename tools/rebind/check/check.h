// SPDX-License-Identifier: MIT
// The check of one image, on bytes in memory or an image already read:
// where each of the four keyed-event functions comes from, and the run-time
// look-ups that no rewrite redirects. It touches no file.
#pragma once

#include "image/image_model.h"
#include "support/status.h"

#include <string>
#include <vector>

namespace rebind {

// Reports, one line each (without the file's name), where each of the four
// functions comes from: imports by name or ordinal, delay-load imports, and
// exports forwarded to another DLL; and warns of each name held as a string
// that no import or export table refers to (a run-time look-up), unless the
// image exports that name itself. StatusElsewhere when one of the four, or
// an ordinal of ntdll.dll that may be one (imported, or an export forwarded
// to it), comes from another DLL than tesmo.dll. StatusError when the image cannot be read, with the reason as
// the one line. Lines are appended to *lines.
Status CheckImage(const ByteView& file, std::vector<std::string>* lines);

// Whether a function the image does not import gets its line ("...: not
// imported"): every one of CheckImage's, only with --verbose in a check.
enum class NotImported { Said, Left };

// The same, of an image already read (never StatusError). The look-up
// warnings (image/lookups.h) read the image's bytes: they must still be
// there (ImageModel).
Status CheckModel(const ImageModel& model, std::vector<std::string>* lines,
                  NotImported notImported = NotImported::Said);

}  // namespace rebind
