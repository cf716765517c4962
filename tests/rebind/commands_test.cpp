// SPDX-License-Identifier: MIT
// The commands in-process, each on streams of the test's own: what each
// writes goes to the streams it is given, and nothing to the process's
// (std::cout and std::cerr are taken over for the run, and must stay
// empty). The check's two printers say the same of one run: the JSON's
// summary text is the text's summary line, and its status the exit status.
//
// commands_test WORK PROGRAM   (PROGRAM: an image that imports the four from ntdll.dll)
#include "cli/commands.h"
#include "cli/inputs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

int failures = 0;

void Expect(bool holds, const std::string& what, const std::string& out, const std::string& err)
{
    if (!holds) {
        ++failures;
        std::printf("FAIL %s\n  out: %s\n  err: %s\n", what.c_str(), out.c_str(), err.c_str());
    }
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The streams of one command, and its exit status.
struct Run {
    std::ostringstream Out, Err;
    int Status = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: commands_test WORK PROGRAM\n");
        return 2;
    }
    const fs::path work = argv[1];
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string a = (work / "a.exe").string(), b = (work / "b.exe").string();
    fs::copy_file(argv[2], a);
    fs::copy_file(argv[2], b);

    // Whatever a command writes to the process's own streams lands here.
    std::ostringstream stray;
    std::streambuf* const cout = std::cout.rdbuf(stray.rdbuf());
    std::streambuf* const cerr = std::cerr.rdbuf(stray.rdbuf());

    const rebind::Inputs folder = rebind::ExpandFolders({work.string()}, false);
    Run text, json, missing, to, onto, inPlace, restore;
    text.Status = rebind::Check(folder, rebind::CheckOptions(), text.Out, text.Err);
    rebind::CheckOptions asJson;
    asJson.Json = true;
    json.Status = rebind::Check(folder, asJson, json.Out, json.Err);
    missing.Status = rebind::Check(rebind::ExpandFolders({(work / "none.exe").string()}, false), rebind::CheckOptions(),
                                   missing.Out, missing.Err);
    to.Status = rebind::RewriteTo(a, (work / "c.bin").string(), rebind::RebindOptions(), to.Out, to.Err);
    onto.Status = rebind::RewriteTo(a, a, rebind::RebindOptions(), onto.Out, onto.Err);
    inPlace.Status = rebind::RewriteInPlace(rebind::ExpandFolders({a, b}, false), true, rebind::RebindOptions(),
                                            inPlace.Out, inPlace.Err);
    restore.Status = rebind::Restore(rebind::ExpandFolders({a, b}, false), restore.Out, restore.Err);

    std::cout.rdbuf(cout);
    std::cerr.rdbuf(cerr);

    const std::string summary = "tesmo-rebind: 2 files, 2 processes, ";
    Expect(text.Status == 1 && Has(text.Out.str(), a + ": NtWaitForKeyedEvent: ntdll.dll (by name)") &&
               Has(text.Out.str(), summary) && text.Err.str().empty(),
           "--check DIR: exit 1, each file and the summary on out", text.Out.str(), text.Err.str());
    const std::string all = text.Out.str();
    const std::size_t at = std::min(all.find(summary), all.size()) + std::string("tesmo-rebind: ").size();
    const std::string said = all.substr(std::min(at, all.size()), all.find('\n', std::min(at, all.size())) - at);
    Expect(json.Status == 1 && json.Out.str().rfind("{\"errors\": []", 0) == 0 &&
               Has(json.Out.str(), "\"text\": \"" + said + "\"}, \"status\": 1}\n") && json.Err.str().empty(),
           "--check --json DIR: the document, its summary the text's, its status the exit status", json.Out.str(),
           json.Err.str());
    Expect(missing.Status == 2 && missing.Out.str().empty() && Has(missing.Err.str(), "none.exe: "),
           "--check of a file not there: exit 2, said on err", missing.Out.str(), missing.Err.str());
    Expect(to.Status == 0 && Has(to.Out.str(), "rebound: 4 imports now from tesmo.dll") && to.Err.str().empty(),
           "FILE -o OUT: exit 0, said on out", to.Out.str(), to.Err.str());
    Expect(onto.Status == 2 && onto.Out.str().empty() && Has(onto.Err.str(), "refused: -o"),
           "FILE -o FILE: exit 2, refused on err", onto.Out.str(), onto.Err.str());
    Expect(inPlace.Status == 0 && Has(inPlace.Out.str(), "tesmo-rebind: 2 files: 2 rebound\n"),
           "--in-place of two: exit 0, the summary on out", inPlace.Out.str(), inPlace.Err.str());
    Expect(restore.Status == 0 && Has(restore.Out.str(), "tesmo-rebind: 2 files: 2 restored\n"),
           "--restore of two: exit 0, the summary on out", restore.Out.str(), restore.Err.str());
    Expect(stray.str().empty(), "nothing on the process's own streams", stray.str(), "");
    std::printf("%s\n", failures == 0 ? "ok: every command on its own streams" : "commands_test failed");
    return failures == 0 ? 0 : 1;
}
