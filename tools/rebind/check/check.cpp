// SPDX-License-Identifier: MIT
#include "check/check.h"

#include "image/lookups.h"
#include "system/file_system.h"

namespace rebind {

Status CheckImage(const ByteView& file, std::vector<std::string>* lines)
{
    const Expected<ImageModel> model = ReadImage(file);
    if (!model) {
        lines->push_back(model.TakeError().Text);
        return StatusError;
    }
    return CheckModel(*model, lines);
}

Status CheckModel(const ImageModel& a, std::vector<std::string>* lines, NotImported notImported)
{
    bool elsewhere = false;
    std::vector<std::string> sources[KeyedFunctionCount];
    std::vector<std::string> unknown;
    auto note = [&](int f, const std::string& dll, const std::string& text) {
        sources[f].push_back(text);
        if (!IsTesmo(dll)) {
            elsewhere = true;
        }
    };
    auto noteThunks = [&](const std::string& dll, const std::vector<Thunk>& thunks, const std::string& delayed) {
        for (const Thunk& t : thunks) {
            const int f = ImportedFunction(dll, t);
            if (f >= 0) {
                // The DLL's name shown as the loader reads its bytes.
                note(f, dll, DescribeImport(DllFileName(dll), t) + delayed);
            } else if (t.ByOrdinal && IsNtdll(dll)) {
                unknown.push_back(DescribeImport(DllFileName(dll), t) + delayed +
                                  ": may be one of the four; ntdll's ordinals differ between builds");
                elsewhere = true;
            }
        }
    };
    for (const ImportedDll& d : a.Imports) {
        noteThunks(d.Dll, d.Thunks, "");
    }
    for (const DelayLoadedDll& d : a.DelayImports) {
        noteThunks(d.Dll, d.Thunks, ", delay-loaded");
    }
    for (const Forwarder& f : a.Forwarders) {
        note(f.Function, f.Dll, "an export forwarded to " + f.Target);
    }
    for (const ExportedFunction& e : a.Exports.Functions) {
        if (e.Forwarded && e.To.ByOrdinal && IsNtdll(e.To.Dll)) {
            unknown.push_back("an export forwarded to " + e.Target +
                              ": may be one of the four; ntdll's ordinals differ between builds");
            elsewhere = true;
        }
    }
    for (int f = 0; f < KeyedFunctionCount; ++f) {
        std::string line = std::string(KeyedFunctions[f]) + ": ";
        if (sources[f].empty() && notImported == NotImported::Left) {
            continue;
        }
        if (sources[f].empty()) {
            line += "not imported";
        }
        for (std::size_t i = 0; i < sources[f].size(); ++i) {
            line += (i ? ", " : "") + sources[f][i];
        }
        lines->push_back(line);
    }
    lines->insert(lines->end(), unknown.begin(), unknown.end());
    FindLookups(a, lines);
    return elsewhere ? StatusElsewhere : StatusOk;
}

}  // namespace rebind
