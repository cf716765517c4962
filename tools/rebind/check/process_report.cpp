// SPDX-License-Identifier: MIT
#include "check/process_report.h"

#include "check/json.h"
#include "system/file_system.h"

#include <algorithm>
#include <utility>

namespace rebind {

namespace {

// "by name", "by ordinal 5", "an export forwarder".
std::string HowText(const KeyedUse& use)
{
    switch (use.How) {
    case UseHow::ByName: return "by name";
    case UseHow::ByOrdinal: return "by ordinal " + std::to_string(use.Ordinal);
    case UseHow::Forwarder: return "an export forwarder";
    }
    return "";
}

// The function, or the ordinal of ntdll.dll at the end that may be one.
std::string FunctionName(const KeyedUse& use)
{
    return use.Function >= 0 ? KeyedFunctions[use.Function]
                             : "by ordinal " + std::to_string(use.EndOrdinal) + " of " + use.From;
}

// "NtWaitForKeyedEvent, NtReleaseKeyedEvent from tesmo.dll through fwd.dll":
// a module's uses grouped by where they come from.
enum class Uses { All, Elsewhere, Unknown };

std::vector<std::string> UseGroups(const ProcessView& view, int module, Uses which)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const KeyedUse& use : view.Uses) {
        if (use.Module != module || (which == Uses::Elsewhere && use.By != Supplier::Elsewhere) ||
            (which == Uses::Unknown && use.By != Supplier::Unknown)) {
            continue;
        }
        std::string source;
        if (use.By == Supplier::Unknown) {
            // Its forwarders cannot be followed: say so, not where they lead.
            std::string why = use.From + " cannot be read";
            if (!use.Through.empty()) {
                why += ", reached through " + Join(use.Through, ", ");
            }
            source = which == Uses::Unknown ? "from: " + why : "(cannot tell where from: " + why + ")";
        } else if (use.Loop) {
            source = "in a loop of forwarders through " + Join(use.Through, ", ");
        } else {
            source = use.How == UseHow::Forwarder ? "forwarded to " + use.From : "from " + use.From;
            if (!use.Through.empty()) {
                source += " through " + Join(use.Through, ", ");
            }
        }
        if (use.Function < 0) {
            source += " (ntdll's ordinals differ between builds: it may be one of the four)";
        }
        if (use.Delayed) {
            source += ", delay-loaded";
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == source; });
        if (group == groups.end()) {
            groups.push_back({source, {}});
            group = groups.end() - 1;
        }
        const std::string name = FunctionName(use);
        if (std::find(group->second.begin(), group->second.end(), name) == group->second.end()) {
            group->second.push_back(name);
        }
    }
    std::vector<std::string> texts;
    for (const auto& [source, names] : groups) {
        texts.push_back((names.size() == KeyedFunctionCount ? std::string("the four") : Join(names, ", ")) + " " +
                        source);
    }
    return texts;
}

const char* FoundName(const ModuleNode& node)
{
    switch (node.Kind) {
    case NodeKind::Unreadable: return "unreadable";
    case NodeKind::NotFollowed: return "not followed";
    case NodeKind::Missing: return "missing";
    case NodeKind::Found: break;
    }
    switch (node.Where) {
    case Place::Given: return "given";
    case Place::Beside: return "beside";
    case Place::System: return "system";
    }
    return "";
}

const char* EdgeName(Edge via)
{
    switch (via) {
    case Edge::Root: return "root";
    case Edge::Import: return "import";
    case Edge::DelayLoad: return "delay-load";
    case Edge::Forwarder: return "forwarder";
    }
    return "";
}

// What --in-place would mend, and what it refuses, in its own words: a
// module it refuses is not advised as if the command would work.
void DescribeRewrites(const ProcessView& view, std::vector<std::string>* lines)
{
    std::vector<std::string> possible;
    for (const RewriteAdvice& advice : view.Rewrites) {
        if (advice.Rewriting == Rewrite::Possible) {
            // Pasted into a command: each name as the shell takes it.
            possible.push_back(QuotedForShell(advice.Path));
        }
    }
    if (!possible.empty()) {
        lines->push_back("to rewrite: " + Join(possible, " ") + " (tesmo-rebind --in-place FILE..., or " +
                         "--in-place on the folder)");
    }
    for (const RewriteAdvice& advice : view.Rewrites) {
        if (advice.Rewriting == Rewrite::Refused) {
            lines->push_back("cannot rewrite " + advice.Path + " as it is: " + advice.Refusal);
        }
    }
}

}  // namespace

void DescribeProcess(const ProcessView& view, std::vector<std::string>* lines)
{
    const std::size_t count = view.Modules.size();
    lines->push_back(std::string(view.RootIsDll ? "a DLL no program given loads" : "the process of this program") +
                     ", " + std::to_string(count) + (count == 1 ? " module:" : " modules:"));
    // Depth first, on a stack of its own: a crafted chain of thousands of
    // DLLs must not overflow the program's.
    std::vector<std::pair<int, int>> pending{{0, 0}};  // module, depth
    while (!pending.empty()) {
        const auto [index, depth] = pending.back();
        pending.pop_back();
        const ModuleNode& m = view.Modules[static_cast<std::size_t>(index)];
        std::string line(static_cast<std::size_t>(2 + 2 * depth), ' ');
        line += m.Name;
        if (m.Via == Edge::DelayLoad) {
            line += " [delay-loaded]";
        } else if (m.Via == Edge::Forwarder) {
            line += " [forwarded to]";
        }
        if (m.Kind == NodeKind::Unreadable) {
            line += " (" + m.Path + ": cannot be read)";
        } else if (m.Kind == NodeKind::Found && m.Where == Place::System) {
            line += " (system: " + m.Path + ")";
        } else if (m.Kind == NodeKind::NotFollowed) {
            line += " (the system's: not followed)";
        } else if (m.Kind == NodeKind::Missing) {
            line += " (MISSING)";
        }
        const std::vector<std::string> groups = UseGroups(view, index, Uses::All);
        if (!groups.empty()) {
            line += ": " + Join(groups, "; ");
        }
        lines->push_back(line);
        for (auto child = m.Children.rbegin(); child != m.Children.rend(); ++child) {
            pending.emplace_back(*child, depth + 1);
        }
    }
    std::size_t elsewhere = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<std::string> groups = UseGroups(view, static_cast<int>(i), Uses::Elsewhere);
        if (!groups.empty()) {
            ++elsewhere;
            lines->push_back(view.Modules[i].Name + " does not take these from tesmo.dll: " + Join(groups, "; "));
        }
        for (const std::string& unknown : UseGroups(view, static_cast<int>(i), Uses::Unknown)) {
            lines->push_back("cannot tell where " + view.Modules[i].Name + " takes " + unknown);
        }
    }
    if (elsewhere != 0) {
        DescribeRewrites(view, lines);
    }
    std::size_t missing = 0;
    for (std::size_t i = 0; i < view.Missing.size(); ++i) {
        const MissingImport& m = view.Missing[i];
        missing += m.Delayed ? 0 : 1;
        // Said once in a run: by the first process whose importer has it.
        const std::size_t said = i < view.MissingSaid.size() ? view.MissingSaid[i] : 1;
        if (said == 0) {
            continue;
        }
        std::string line = m.Delayed ? "warning: missing at its first call (delay-loaded): " : "missing: ";
        const std::string importer = view.Modules[static_cast<std::size_t>(m.Module)].Name;
        if (m.Via == Edge::Forwarder) {
            line += m.Dll + ", which " + importer + " forwards to: " + m.Reason;
        } else if (m.What.empty()) {
            line += m.Dll + ", imported by " + importer + ": " + m.Reason;
        } else {
            line += m.What + " from " + m.Dll + ", imported by " + importer + ": " + m.Reason;
        }
        if (said > 1) {
            line += " (" + importer + " is loaded by " + std::to_string(said) + " processes checked)";
        }
        lines->push_back(line);
    }
    bool unreadable = false;
    for (const ModuleNode& m : view.Modules) {
        if (m.Kind == NodeKind::Unreadable) {
            lines->push_back("cannot read " + m.Path + ": " + m.Image->Error);
            unreadable = true;
        }
    }
    if (view.TargetFails) {
        lines->push_back("fails" + view.CheckedFor + ": the findings of its modules follow the processes");
    }
    if (elsewhere == 0 && missing == 0 && !unreadable && !view.TargetFails) {
        lines->push_back("ok" + view.CheckedFor + ": " +
                         (view.Uses.empty() ? "no module of it imports the four"
                                            : "every module that uses the four takes them from tesmo.dll") +
                         (view.NotChecked.empty() ? "" : "; not checked: " + view.NotChecked));
    }
}

std::string ProcessJson(const ProcessView& view)
{
    std::vector<std::string> modules;
    for (std::size_t i = 0; i < view.Modules.size(); ++i) {
        const ModuleNode& m = view.Modules[i];
        std::vector<std::string> keyed;
        for (const KeyedUse& use : view.Uses) {
            if (use.Module == static_cast<int>(i)) {
                keyed.push_back(
                    "{\"function\": " + (use.Function >= 0 ? JsonString(KeyedFunctions[use.Function]) : "null") +
                    ", \"how\": " + JsonString(HowText(use)) + ", \"from\": " + JsonString(use.From) +
                    ", \"through\": " + JsonStrings(use.Through) + ", \"delayLoaded\": " + JsonBool(use.Delayed) +
                    ", \"fromTesmo\": " + (use.By == Supplier::Unknown ? "null" : JsonBool(use.By == Supplier::Tesmo)) +
                    "}");
            }
        }
        modules.push_back("{\"name\": " + JsonString(m.Name) + ", \"path\": " +
                          (m.Path.empty() ? "null" : JsonString(m.Path)) + ", \"found\": " + JsonString(FoundName(m)) +
                          ", \"parent\": " + (m.Parent < 0 ? "null" : std::to_string(m.Parent)) +
                          ", \"via\": " + JsonString(EdgeName(m.Via)) + ", \"delayLoaded\": " + JsonBool(m.Delayed) +
                          ", \"keyed\": " + JsonArray(keyed) + "}");
    }
    std::vector<std::string> missing;
    for (const MissingImport& m : view.Missing) {
        missing.push_back("{\"module\": " + JsonString(view.Modules[static_cast<std::size_t>(m.Module)].Name) +
                          ", \"dll\": " + JsonString(m.Dll) +
                          ", \"function\": " + (m.What.empty() ? "null" : JsonString(m.What)) +
                          ", \"reason\": " + JsonString(m.Reason) + ", \"delayLoaded\": " + JsonBool(m.Delayed) + "}");
    }
    std::vector<std::string> unreadable;
    for (const ModuleNode& m : view.Modules) {
        if (m.Kind == NodeKind::Unreadable) {
            unreadable.push_back(m.Path + ": " + m.Image->Error);
        }
    }
    std::vector<std::string> rewrite, refused;
    for (const RewriteAdvice& advice : view.Rewrites) {
        if (advice.Rewriting == Rewrite::Possible) {
            rewrite.push_back(advice.Path);
        } else {
            refused.push_back("{\"path\": " + JsonString(advice.Path) + ", \"refusal\": " + JsonString(advice.Refusal) +
                              "}");
        }
    }
    return "{\"root\": " + JsonString(view.RootPath) + ", \"kind\": " + JsonString(view.RootIsDll ? "dll" : "program") +
           ", \"status\": " + std::to_string(static_cast<int>(ProcessStatus(view))) +
           ", \"modules\": " + JsonArray(modules) + ", \"missing\": " + JsonArray(missing) +
           ", \"unreadable\": " + JsonStrings(unreadable) + ", \"rewrite\": " + JsonStrings(rewrite) +
           ", \"refused\": " + JsonArray(refused) + "}";
}

}  // namespace rebind
