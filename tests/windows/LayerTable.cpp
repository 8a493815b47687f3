// The Windows side of the platform layer, run for real: one row per
// behaviour, each against real processes, files and folders, and a last line
// "N passed, N failed, N skipped". Run in a scratch folder of its own (the
// working directory); exits 1 when a row failed.
//
// Under Wine some behaviours cannot be seen (Wine keeps no priority class
// given at creation, schedules every thread alike, and lets any process open
// any other): those rows say "skipped under Wine" and why; on Windows they
// run like the others.
#include "FileHold.h"
#include "ProbeRoles.h"
#include "ProbeSupport.h"
#include "TimedCall.h"

#include "patch/filelist/ServerPath.h"
#include "platform/Platform.h"

#include <winioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace probe;
using platform::EntryKind;
using platform::LockResult;
using platform::QuitResult;

namespace
{

// How a row can end. A Skip is counted apart from the other two and leaves the exit code alone:
// wmain returns 1 for failures, so a run with skipped rows and no failed one still exits with 0.
enum class Outcome
{
    Pass,
    Fail,
    Skip
};

// What a row function hands back to wmain, which prints the detail after the row's title. With an
// empty detail the colon is left out too.
struct Result
{
    Outcome outcome;
    std::string detail;
};

// The detail is optional here, while Fail and Skip demand one, so a row that did not pass says why
// in the output.
Result Pass(const std::string& detail = std::string())
{
    return {Outcome::Pass, detail};
}

Result Fail(const std::string& detail)
{
    return {Outcome::Fail, detail};
}

Result Skip(const std::string& detail)
{
    return {Outcome::Skip, detail};
}

// Tells Wine from Windows by a function that Wine's ntdll exports and the Windows one does not;
// the address is looked up, not called. GetModuleHandleW is enough because ntdll is mapped into
// each Windows process from its start, and it takes no reference, so there is nothing to free.
bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Set during static initialization, before wmain runs, and constant from then on. The rows read it
// to choose between testing and skipping, and to word the reason of a skip.
const bool g_underWine = UnderWine();

// Decimal text, also used to compare numbers with the text fields of reports. The longest 64-bit
// value takes 20 characters with its sign, so 32 leave room for the terminator.
std::string Text(long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    return text;
}

std::string Ms(double ms)
{
    return Text(static_cast<long long>(ms + 0.5)) + " ms";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when the layer gains an answer.
const char* Name(QuitResult result)
{
    switch (result)
    {
    case QuitResult::Ok:
        return "Ok";
    case QuitResult::BadSignal:
        return "BadSignal";
    case QuitResult::AccessDenied:
        return "AccessDenied";
    case QuitResult::NoProcess:
        return "NoProcess";
    case QuitResult::Error:
        return "Error";
    }
    // Reached for a value outside the enumerators above. The rows append the result to a
    // std::string, so it has to be a text and not a null pointer.
    return "?";
}

// The overload for what Examine answers. ExamineRows builds row titles with it as well as failure
// texts, so changing a word here renames rows in the output.
const char* Name(EntryKind kind)
{
    switch (kind)
    {
    case EntryKind::Missing:
        return "Missing";
    case EntryKind::File:
        return "File";
    case EntryKind::Directory:
        return "Directory";
    case EntryKind::Link:
        return "Link";
    case EntryKind::Other:
        return "Other";
    }
    return "?";
}

// For locks taken in the table's own process. The helper processes report theirs as lower-case
// words such as "held" and "busy", which LockAnswer passes on as they are.
const char* Name(LockResult result)
{
    switch (result)
    {
    case LockResult::Held:
        return "Held";
    case LockResult::Busy:
        return "Busy";
    case LockResult::Failed:
        return "Failed";
    }
    return "?";
}

// Adds the quotes and escapes nothing. By the usual argument rules a backslash right before the
// closing quote would turn it into a literal quote, so the text must not end in a backslash nor
// hold a quote itself.
std::wstring Q(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// A folder of the scratch folder, made afresh for one row.
std::wstring Folder(const std::wstring& name)
{
    // The result is ignored: a folder that is there already stays, with its contents. Rows that
    // share one, such as "quit" or "handoff", therefore need file names of their own inside it.
    // One level is made per call, so the parent has to exist; the name is returned to let callers
    // build a path in the same expression.
    CreateDirectoryW(name.c_str(), NULL);
    return name;
}

bool Write(const std::wstring& path, const std::string& text)
{
    return WriteWhole(path, text);
}

// Drops the answer of ReadWhole, so the caller sees just the text. A row that has to tell a
// missing file from an empty one asks Exists or calls ReadWhole itself.
std::string Read(const std::wstring& path)
{
    std::string text;
    ReadWhole(path, text);
    return text;
}

// Compares without regard to case and without locale rules, the way Windows treats file names, so
// "C:\Run" and "c:\run" are the same folder. The function answers CSTR_EQUAL for a match and other
// non-zero values for less and greater, so its result cannot be used as a bool.
bool SameText(std::wstring a, std::wstring b)
{
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// --- processes the table starts as the launcher starts its application ---

// A window program, held as the launcher holds what it started.
struct Launched
{
    Child child;
    // The file the program reports into. Rows wait for its line "ready", look for "close" and
    // "quit", and read the field "child" from it.
    std::wstring record;
};

// Starts the window role and, unless `hold` is false, makes the process known to the layer. The
// layer is expected to answer NoProcess for an id it does not hold, so a row about any other
// answer needs the hold, and QuitUnrelatedIsLeftAlone goes without it. Names must differ between
// rows, since the records share one folder.
Launched LaunchWindow(const std::wstring& name, const std::wstring& options = std::wstring(), bool hold = true)
{
    Launched launched;
    launched.record = Folder(L"quit") + L"\\" + name;
    // The options follow the quoted record path unquoted, so several words become several
    // arguments. For the slow row the role's command line is: window "quit\slow" slow.
    launched.child = Child::Role(L"window " + Q(launched.record) + (options.empty() ? L"" : L" " + options));
    if (launched.child.Started() && hold)
        platform::HoldProcess(static_cast<long>(launched.child.Pid()));
    return launched;
}

// --- the quit request ------------------------------------------------------

Result QuitWindowEnds()
{
    Launched app = LaunchWindow(L"ends");
    // The request goes out after the program has reported itself, so a wrong answer cannot come
    // from a start that is still under way.
    if (!WaitForLine(app.record, "ready"))
        return Fail("the window program did not start");
    const double start = NowMs();
    const QuitResult result = platform::RequestQuit(static_cast<long>(app.child.Pid()));
    const double took = NowMs() - start;
    if (result != QuitResult::Ok)
        return Fail(std::string("answered ") + Name(result));
    // A wait of 0 just looks at the state: Ok has to mean that the process has ended by the time
    // the call returns, not that a message was sent.
    if (!app.child.WaitEnded(0))
        return Fail("answered Ok while it still runs");
    // Read after the end of the process, so no later line can be missed.
    const std::string record = Read(app.record);
    // A close event would let the application ask its user or refuse, whereas WM_QUIT makes
    // GetMessage return 0 and ends the loop. The row tells the two apart by what the program
    // recorded.
    if (HasLine(record, "close"))
        return Fail("it got a close event: the request was not WM_QUIT");
    if (!HasLine(record, "quit"))
        return Fail("its message loop did not end");
    return Pass("Ok in " + Ms(took) + ", no close event");
}

// Checks the wait from both sides. An answer after 515 ms passes; one after 470 ms means the layer
// gave up early, and one after more than 10000 ms means the wait is not the bounded one.
Result QuitSlowIsLeftAfterWait()
{
    Launched app = LaunchWindow(L"slow", L"slow");
    if (!WaitForLine(app.record, "ready"))
        return Fail("the window program did not start");
    const double start = NowMs();
    const QuitResult result = platform::RequestQuit(static_cast<long>(app.child.Pid()));
    const double waited = NowMs() - start;
    if (result != QuitResult::Error)
        return Fail(std::string("answered ") + Name(result) + ", not Error");
    // Timers may fire up to one system tick early.
    if (waited < 480)
        return Fail("gave up after " + Ms(waited) + ", before the 500 ms wait");
    // Far above 500 ms, so that a loaded machine does not fail the row; it is there to catch a
    // wait without a bound.
    if (waited > 10000)
        return Fail("waited " + Ms(waited) + " instead of about 500 ms");
    // Asked right after the answer, before the program has been given time to finish: a layer that
    // ended it by force would be caught here or by the exit code below.
    if (!platform::IsRunning(static_cast<long>(app.child.Pid())))
        return Fail("it no longer runs right after the wait");
    // Never forced: it ends by itself once it has taken its time.
    if (!app.child.WaitEnded(kPatienceMs) || app.child.ExitCode() != 0 || !HasLine(Read(app.record), "quit"))
        return Fail("it did not end by itself after the wait");
    return Pass("Error after " + Ms(waited) + "; it went on and quit by itself later");
}

Result QuitWindowlessIsLeftRunning()
{
    const std::wstring record = Folder(L"quit") + L"\\windowless";
    Child app = Child::Role(L"idle " + Q(record));
    // Without this hold the answer would be NoProcess, as for an unrelated process, and the row
    // could not show the Error meant for a program that has no window to ask.
    platform::HoldProcess(static_cast<long>(app.Pid()));
    if (!WaitForLine(record, "ready"))
        return Fail("the program without a window did not start");
    const QuitResult result = platform::RequestQuit(static_cast<long>(app.Pid()));
    if (result != QuitResult::Error)
        return Fail(std::string("answered ") + Name(result) + ", not Error");
    // An undeliverable request must not be replaced by force, so the process has to be there still
    // after the answer.
    if (!app.Running())
        return Fail("it was stopped");
    return Pass("Error, still running");
}

Result QuitEndedChildIsOk()
{
    const std::wstring record = Folder(L"quit") + L"\\ended";
    // The args role writes its arguments to the record and ends by itself, which gives a child
    // that is gone soon after the start.
    Child app = Child::Role(L"args " + Q(record) + L" x");
    if (!app.Started())
        return Fail("could not start it");
    const long pid = static_cast<long>(app.Pid());
    // The program may have ended by now. `app` still has the process at this point, so the id
    // still names it and the layer can take its own hold; that is why Forget comes later and not
    // before this line.
    platform::HoldProcess(pid);
    if (!app.WaitEnded(kPatienceMs))
        return Fail("it did not end");
    app.Forget(); // only the layer's hold keeps it known now
    const double start = NowMs();
    const QuitResult result = platform::RequestQuit(pid);
    const double took = NowMs() - start;
    if (result != QuitResult::Ok)
        return Fail(std::string("answered ") + Name(result) + ", not Ok");
    // 500 ms is the layer's full wait for a program that is slow to quit. An answer that takes as
    // long shows that the ended process was waited for instead of being recognised at once.
    if (took >= 500)
        return Fail("an ended child was waited for (" + Ms(took) + ")");
    return Pass("Ok in " + Ms(took));
}

Result QuitReachesOnlyThatProcess()
{
    // The option "child" makes the window program start a second one, which reports into a record
    // of its own beside the first: quit\parent and quit\parent.child.
    Launched app = LaunchWindow(L"parent", L"child");
    if (!WaitForLine(app.record, "ready"))
        return Fail("the window program did not start");
    const std::wstring childRecord = app.record + L".child";
    // The id comes from the parent's record. atol gives 0 when the field is missing, and the check
    // of Started below ends the row if nothing could be adopted.
    const DWORD childPid = static_cast<DWORD>(std::atol(Field(Read(app.record), "child").c_str()));
    // Adopted before the request is sent, so that the table can still watch this process after its
    // parent has quit.
    Child child = Child::Adopt(childPid);
    if (!child.Started() || !WaitForLine(childRecord, "ready"))
        return Fail("its own child did not start");
    const QuitResult result = platform::RequestQuit(static_cast<long>(app.child.Pid()));
    if (result != QuitResult::Ok)
        return Fail(std::string("answered ") + Name(result));
    // Two signs are needed: the child has to be running, and its record must not show a "quit"
    // that it received and has not finished acting on.
    if (!child.Running() || HasLine(Read(childRecord), "quit"))
        return Fail("the request reached its child too");
    return Pass("it quit, its child still runs");
}

Result QuitUnrelatedIsLeftAlone()
{
    // A process the layer did not start, as one that was given the id of an
    // ended one would be. While the handle is held Windows gives that id to
    // no one, so the reuse itself cannot be arranged here.
    Launched other = LaunchWindow(L"unrelated", std::wstring(), false);
    if (!WaitForLine(other.record, "ready"))
        return Fail("the window program did not start");
    const long pid = static_cast<long>(other.child.Pid());
    const QuitResult result = platform::RequestQuit(pid);
    if (result != QuitResult::NoProcess)
        return Fail(std::string("answered ") + Name(result) + ", not NoProcess");
    // The process does run at this moment. False is still the right answer, because the layer is
    // expected to speak for processes it holds, and an id it does not hold may belong to anything.
    if (platform::IsRunning(pid))
        return Fail("the is-running check answered for it");
    // A message sent by mistake would need a moment to be handled and recorded; checking at once
    // could miss it.
    Sleep(200);
    if (!other.child.Running() || HasLine(Read(other.record), "quit"))
        return Fail("the request reached it");
    return Pass("NoProcess, not running as far as the layer is concerned, untouched");
}

Result QuitAccessDenied()
{
    if (g_underWine)
        return Skip("skipped under Wine: any process may open any other there");
    // The System process: asked, never reached.
    HANDLE probe = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4);
    // The row depends on this open being refused. An account that may open the process cannot
    // produce the case, so the row is skipped and not failed.
    if (probe)
    {
        CloseHandle(probe);
        return Skip("skipped: this account may open the System process");
    }
    // The id is registered as for a started program, so that the answer expected next is
    // AccessDenied and not the NoProcess of an unknown id.
    platform::HoldProcess(4);
    const QuitResult result = platform::RequestQuit(4);
    if (result != QuitResult::AccessDenied)
        return Fail(std::string("answered ") + Name(result) + ", not AccessDenied");
    // Being refused access does not prove that a process has ended. If the layer counted it as
    // gone, its caller could go on while the program still runs.
    if (!platform::IsRunning(4))
        return Fail("a process we may not look at counted as ended");
    return Pass("AccessDenied");
}

// Ids that name no process of ours.
std::vector<std::pair<std::string, std::function<Result()>>> BadIdRows()
{
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    const struct
    {
        const char* what;
        // Wide enough for the ids as the layer takes them, signed, so that -1 can be passed just
        // as a failed start might produce it.
        long pid;
    } cases[] = {
        {"0", 0},
        {"-1", -1},
        {"the table's own, never held", static_cast<long>(GetCurrentProcessId())},
    };
    for (const auto& c : cases)
    {
        // Copied out of the loop: the rows run after this function has returned, when the local
        // table of cases no longer exists.
        const long pid = c.pid;
        rows.emplace_back(std::string("quit request: id ") + c.what + ": NoProcess, nothing sent", [pid] {
            const QuitResult result = platform::RequestQuit(pid);
            MSG message;
            // For the third case a request sent by mistake would land in the table's own queue. It
            // is looked for before the answer is judged and is removed, so that a failure here
            // leaves no quit message behind for later rows.
            if (PeekMessageW(&message, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
                return Fail("a quit message reached the table itself");
            if (result != QuitResult::NoProcess)
                return Fail(std::string("answered ") + Name(result));
            if (platform::IsRunning(pid))
                return Fail("the is-running check answered true");
            return Pass();
        });
    }
    return rows;
}

Result IsRunningFollowsTheProcess()
{
    const std::wstring record = Folder(L"quit") + L"\\running";
    Child app = Child::Role(L"idle " + Q(record));
    const long pid = static_cast<long>(app.Pid());
    // The hold stays in place for the whole row, so the false expected after Stop has to come from
    // the state of the process and not from an unknown id.
    platform::HoldProcess(pid);
    if (!WaitForLine(record, "ready"))
        return Fail("the program did not start");
    if (!platform::IsRunning(pid))
        return Fail("false while it runs");
    // Ends the program from outside, because the idle role would otherwise go on running.
    app.Stop();
    if (platform::IsRunning(pid))
        return Fail("true after it ended");
    return Pass("true while it runs, false once it has ended");
}

// --- the command line of start.xml, as wxExecute hands it over ------------

Result CommandLineQuoting()
{
    const std::wstring dir = Folder(L"program dir");
    const std::wstring program = dir + L"\\launch probe.exe";
    // The table copies itself, so the program with a blank in its path understands the same roles.
    // FALSE allows an earlier copy to be overwritten.
    if (!CopyFileW(SelfPath().c_str(), program.c_str(), FALSE))
        return Fail("could not copy the program");
    const std::wstring record = Folder(L"quit") + L"\\arguments";
    // The program's path with blanks, quoted; a quoted argument with a
    // blank; backslashes that are not before a quote; three before a quote
    // (one backslash and a literal quote); two before the closing quote.
    const std::wstring command = Q(CurrentDirectory() + L"\\" + program) + L" args " + Q(record) +
                                 L" \"Player One\" C:\\games\\ a\\\\\\\"b \"c:\\with blank\\\\\"";
    // Goes to Start and not to Role, because here the row writes the program's path and its
    // quoting itself.
    Child app = Child::Start(command);
    if (!app.Started())
        return Fail("CreateProcessW refused the command line (error " + Text(app.Error()) + ")");
    platform::HoldProcess(static_cast<long>(app.Pid()));
    if (!app.WaitEnded(kPatienceMs))
        return Fail("the program did not end");
    if (platform::IsRunning(static_cast<long>(app.Pid())))
        return Fail("counted as running after it ended");
    const std::string expected = "Player One\nC:\\games\\\na\\\"b\nc:\\with blank\\\nend\n";
    const std::string seen = Read(record);
    // Comparing the whole text also catches a wrong number of arguments: "Player One" split at its
    // blank would give two lines in place of one.
    if (seen != expected)
        return Fail("the program saw:\n" + seen);
    return Pass("[Player One] [C:\\games\\] [a\\\"b] [c:\\with blank\\]");
}

// --- the update script's hand-off ------------------------------------------

// One start through a starter program (which, like the launcher, has no
// console, and which raises itself when the start succeeds, so the table
// does not).
struct Handoff
{
    std::wstring base;
    std::string starter; // the starter's report
    std::string script;  // the stand-in's report, when it ran
    Child process;
};

// Runs one start in a process of its own and gathers the reports. The returned `starter` text is
// empty when the starter did not run, did not end in time or left no report; the rows test its
// fields, and an absent field differs from both "0" and "1". `standIn` tells the starter whether
// to expect a report from the script.
Handoff StartThroughStarter(const std::wstring& name, const std::wstring& script, const std::wstring& claim,
                            bool standIn)
{
    Handoff handoff;
    handoff.base = Folder(L"handoff") + L"\\" + name;
    // A missing claim is passed as "-", so the arguments after it keep their places. The last one,
    // 1 or 0, is `standIn`.
    Child starter = Child::Role(L"starter " + Q(script) + L" " + Q(claim.empty() ? L"-" : claim) + L" " +
                                Q(handoff.base) + (standIn ? L" 1" : L" 0"));
    // The starter itself waits up to kPatienceMs for the stand-in.
    if (!starter.Started() || !starter.WaitEnded(2 * kPatienceMs) ||
        !ReadWhole(handoff.base + L".starter", handoff.starter))
        return handoff;
    if (standIn && Field(handoff.starter, "started") == "1" && ReadWhole(handoff.base + L".script", handoff.script))
        handoff.process = Child::Adopt(static_cast<DWORD>(std::atol(Field(handoff.script, "pid").c_str())));
    return handoff;
}

// The stand-in: this program, copied to a data directory with blanks and
// started as the script (an .exe runs as itself, so what it sees is what
// the command interpreter would get for a batch file).
const std::wstring kDataDir = L"data dir with blanks";

Handoff& StandInHandoff()
{
    static Handoff handoff = [] {
        Folder(kDataDir);
        const std::wstring script = kDataDir + L"\\up.exe";
        CopyFileW(SelfPath().c_str(), script.c_str(), FALSE);
        // The script goes in with a slash, as the launcher writes its paths, while the table's own
        // calls use backslashes.
        return StartThroughStarter(L"stand-in", kDataDir + L"/up.exe", std::wstring(), true);
    }();
    return handoff;
}

// The three checks follow the order of the start, so the text of a failure tells how far it came:
// no report from the starter, a refusal by the layer, or a script that was started and did not
// report.
Result StandInRan()
{
    const Handoff& h = StandInHandoff();
    if (h.starter.empty())
        return Fail("the starter did not report");
    if (Field(h.starter, "started") != "1")
        return Fail("StartUpdateScript answered false");
    if (h.script.empty())
        return Fail("the script did not run");
    return Pass();
}

Result StandInHidden()
{
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // Both values matter: Windows ignores the show value in the startup information unless the
    // flag STARTF_USESHOWWINDOW is set, so SW_HIDE without it would still let a window appear.
    if (Field(h.script, "showflag") != "1" || Field(h.script, "show") != Text(SW_HIDE))
        return Fail("started with show flag " + Field(h.script, "showflag") + ", show " + Field(h.script, "show"));
    return Pass("STARTF_USESHOWWINDOW, SW_HIDE");
}

Result StandInIdleThread()
{
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // The report holds decimal text, so the constant is turned into text as well:
    // THREAD_PRIORITY_IDLE compares as "-15".
    if (Field(h.script, "thread") != Text(THREAD_PRIORITY_IDLE))
        return Fail("its first thread had priority " + Field(h.script, "thread"));
    return Pass("THREAD_PRIORITY_IDLE (-15)");
}

Result StandInIdleClass()
{
    if (g_underWine)
        return Skip("skipped under Wine: it keeps no priority class given at creation (reports NORMAL)");
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // IDLE_PRIORITY_CLASS is 0x40, which the decimal report has to give as "64". The class belongs
    // to the process and is separate from the thread priority checked in the row before.
    if (Field(h.script, "class") != Text(IDLE_PRIORITY_CLASS))
        return Fail("its priority class was " + Field(h.script, "class"));
    return Pass("IDLE_PRIORITY_CLASS");
}

Result StarterRaisedFirst()
{
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // These fields were read by the script about its starter, not by the starter about itself, so
    // they prove the order: the starter was raised before the script got to run. The expected
    // texts are "128" for the class and "15" for the thread.
    if (Field(h.script, "starterclass") != Text(HIGH_PRIORITY_CLASS) ||
        Field(h.script, "starterthread") != Text(THREAD_PRIORITY_TIME_CRITICAL))
        return Fail("at the script's first instruction the starter had class " + Field(h.script, "starterclass") +
                    " and thread priority " + Field(h.script, "starterthread"));
    return Pass("HIGH_PRIORITY_CLASS, THREAD_PRIORITY_TIME_CRITICAL");
}

Result StarterStaysRaised()
{
    const Handoff& h = StandInHandoff();
    // Taken from the starter's own report, made after the start returned, so this shows that the
    // raise is kept. StarterRaisedFirst shows when it happened.
    if (Field(h.starter, "class") != Text(HIGH_PRIORITY_CLASS) ||
        Field(h.starter, "thread") != Text(THREAD_PRIORITY_TIME_CRITICAL))
        return Fail("afterwards the starter had class " + Field(h.starter, "class") + " and thread priority " +
                    Field(h.starter, "thread"));
    return Pass();
}

Result StandInNoInheritedHandle()
{
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // The starter has an inheritable file handle open during the start, so "0" shows that the
    // layer starts the script without handing handles on. An inherited handle would keep a file in
    // use for as long as the script runs.
    if (Field(h.script, "inherited") != "0")
        return Fail("it inherited the starter's inheritable file handle");
    return Pass();
}

Result StandInWorkingDirectory()
{
    const Handoff& h = StandInHandoff();
    if (h.script.empty())
        return Fail("the script did not run");
    // The script lies in a folder below the working directory, so a start that switched to the
    // script's own folder would be seen here. The path is compared without regard to case, since
    // the same folder can be reported with a different drive letter case.
    if (!SameText(Wide(Field(h.script, "cwd")), CurrentDirectory()))
        return Fail("it ran in " + Field(h.script, "cwd"));
    return Pass("not in its own folder");
}

Result StandInOutlivesStarter()
{
    Handoff& h = StandInHandoff();
    if (h.script.empty() || !h.process.Started())
        return Fail("the script did not run");
    // The starter has ended (the table waited for it); the script goes on.
    if (!Write(h.base + L".release", "go\n"))
        return Fail("could not release it");
    if (!WaitForFile(h.base + L".done"))
        return Fail("it did not outlive its starter");
    if (!h.process.WaitEnded(kPatienceMs) || h.process.ExitCode() != 0)
        return Fail("it did not end normally");
    return Pass();
}

Result IdleScheduling()
{
    // Both ways lead to a skip, with different reasons. The row keeps its line in the output, so
    // the reader sees that this part was not checked.
    if (g_underWine)
        return Skip("skipped under Wine: its threads are scheduled alike whatever their priority");
    // What the priorities mean to the scheduler is the system's; the rows
    // above show that they are set before the script runs.
    return Skip("skipped: the scheduler's own behaviour, not the layer's");
}

// A real batch file in the data directory with blanks: only the command
// interpreter runs one.
const char kBatch[] = "@echo off\r\n"
                      ">>\"%LAYER_PROBE_REPORT%.bat\" cd\r\n"
                      ">>\"%LAYER_PROBE_REPORT%.bat\" echo ran\r\n";

Result BatchFile()
{
    Folder(kDataDir);
    if (!Write(kDataDir + L"\\up.bat", kBatch))
        return Fail("could not write the batch file");
    // `standIn` is false because a batch file writes no ".script" report; asking for one would
    // make the starter wait for something that does not come.
    const Handoff h = StartThroughStarter(L"batch", kDataDir + L"/up.bat", std::wstring(), false);
    if (Field(h.starter, "started") != "1")
        return Fail("StartUpdateScript answered false");
    // The batch file takes the prefix from the environment variable LAYER_PROBE_REPORT and adds
    // ".bat", so this is its output and not the script itself, which lies in the data directory.
    const std::wstring report = h.base + L".bat";
    // The script writes the current directory first and "ran" second. Once "ran" is there, the
    // line with the directory is complete too and can be read below.
    if (!WaitForLine(report, "ran"))
        return Fail("the batch file did not run");
    const std::string text = Read(report);
    if (!HasLine(text, Narrow(CurrentDirectory())))
        return Fail("not run in the working directory:\n" + text);
    return Pass("ran, in the working directory");
}

// Counts how often "ran" occurs: two runs leave two lines and give "2", an empty text gives "0".
// The count is returned as text because the rows compare it with "1" and put it into their
// messages.
std::string CountedRuns(const std::wstring& report)
{
    const std::string text = Read(report);
    int runs = 0;
    for (std::string::size_type at = text.find("ran"); at != std::string::npos; at = text.find("ran", at + 1))
        ++runs;
    return Text(runs);
}

// Appends to its report, so a second run adds a line where a plain redirection would overwrite the
// first and hide it.
const char kCountingBatch[] = "@echo off\r\n>>\"%LAYER_PROBE_REPORT%.runs\" echo ran\r\n";

// How long a script that should not run is given to show that it did.
const DWORD kSettleMs = 1000;

Result ClaimRunsOnce()
{
    Folder(kDataDir);
    const std::wstring claim = kDataDir + L"\\claim";
    if (!Write(kDataDir + L"\\once.bat", kCountingBatch) || !Write(claim, "x\n"))
        return Fail("could not write the script or its claim");
    const Handoff first = StartThroughStarter(L"claimed", kDataDir + L"/once.bat", kDataDir + L"/claim", false);
    if (Field(first.starter, "started") != "1")
        return Fail("the first start answered false");
    // Both starts below use the name "claimed" and so the same prefix, which makes their runs add
    // up in this one file.
    const std::wstring runs = Folder(L"handoff") + L"\\claimed.runs";
    if (!WaitForLine(runs, "ran"))
        return Fail("the script did not run");
    // Taken by the script's interpreter before the script itself ran.
    if (Exists(claim))
        return Fail("the claim is still there");
    // The same start again: the claim is gone.
    const Handoff second = StartThroughStarter(L"claimed", kDataDir + L"/once.bat", kDataDir + L"/claim", false);
    // Refusing is how the layer tells its caller that the script has been handed over before; the
    // caller must not take this start for a new one.
    if (Field(second.starter, "started") != "0")
        return Fail("the second start, without its claim, answered true");
    // An answer of false does not prove that nothing was started, so a wrongly started script gets
    // time to leave its line before the runs are counted.
    Sleep(kSettleMs);
    if (CountedRuns(runs) != "1")
        return Fail("it ran " + CountedRuns(runs) + " times");
    return Pass("claim removed, ran once; the second start answered false");
}

Result ClaimHeldOpen()
{
    Folder(kDataDir);
    const std::wstring claim = kDataDir + L"\\held claim";
    if (!Write(kDataDir + L"\\held.bat", kCountingBatch) || !Write(claim, "x\n"))
        return Fail("could not write the script or its claim");
    // Open without letting it be deleted, as another start taking it would.
    HANDLE holder = CreateFileW(claim.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    if (holder == INVALID_HANDLE_VALUE)
        return Fail("could not open the claim");
    const Handoff h = StartThroughStarter(L"held", kDataDir + L"/held.bat", kDataDir + L"/held claim", false);
    // The claim stays held during this time, so a script that was started against the rule still
    // meets the hold. The handle is closed before the checks, and so on each way out of the row
    // from here.
    Sleep(kSettleMs);
    CloseHandle(holder);
    if (Field(h.starter, "started") != "0")
        return Fail("answered " + Field(h.starter, "started") + " though the claim could not be removed");
    // The script's report is made by its first run, so its mere existence is the proof of one.
    if (Exists(Folder(L"handoff") + L"\\held.runs"))
        return Fail("the script ran");
    // The raise belongs to a successful start. A starter left in the high class after a refusal
    // would go on competing with the rest of the system for nothing.
    if (Field(h.starter, "class") == Text(HIGH_PRIORITY_CLASS))
        return Fail("the starter raised itself for a script that did not run");
    return Pass("false, not run, the starter not raised");
}

// The starter dies at each step of a start (ended from inside, at the step,
// as a kill from outside would end it): whatever the moment, the script has
// either run and taken its claim, or not run and left the claim for the next
// start, which runs it. In all, it runs once.
std::vector<std::pair<std::string, std::function<Result()>>> DeathRows()
{
    // Each case names the step at which the starter ends itself, with what must be true
    // afterwards. `ran` and `killed` are not opposites: in the case "released" the script neither
    // runs nor goes away, it is left suspended.
    const struct
    {
        const char* step;
        const char* when;
        bool ran;    // at once, by the start that died
        bool killed; // the script's process ended with the starter
    } cases[] = {
        {"created", "once the script is created", false, true},
        {"raised", "once it has raised itself", false, true},
        // Released but never resumed, it is left suspended: it never runs.
        {"released", "once the script is released, before it is resumed", false, false},
        {"resumed", "once the script is resumed", true, false},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const auto& c : cases)
    {
        // The values the row needs are copied here and captured by value, since the table of cases
        // is gone when the row runs.
        const std::string step = c.step;
        const bool ran = c.ran;
        const bool killed = c.killed;
        rows.emplace_back(std::string("update script: the starter killed ") + c.when + ": " +
                              (ran ? "it runs, the claim taken" : "it never runs, the claim stays") +
                              "; with the next start it ran once",
                          [step, ran, killed] {
            Folder(kDataDir);
            // The step is part of each file name, for example "death-created.bat" with its claim
            // "death-created claim", so no case sees the files or the runs of another.
            const std::wstring name = L"death-" + Wide(step);
            const std::wstring claim = kDataDir + L"\\" + name + L" claim";
            if (!Write(kDataDir + L"\\" + name + L".bat", kCountingBatch) || !Write(claim, "x\n"))
                return Fail("could not write the script or its claim");
            const std::wstring base = Folder(L"handoff") + L"\\" + name;
            const std::wstring runs = base + L".runs";
            // The script and the claim are named twice: with backslashes for the table's own
            // calls, and with slashes as the arguments handed to the layer.
            const std::wstring script = kDataDir + L"/" + name + L".bat";
            const std::wstring claimArg = kDataDir + L"/" + name + L" claim";
            // The added last argument is the step at which the starter ends itself. It is missing
            // in the second start below, which therefore runs to its end.
            Child starter =
                Child::Role(L"starter " + Q(script) + L" " + Q(claimArg) + L" " + Q(base) + L" 0 " + Wide(step));
            if (!starter.Started() || !starter.WaitEnded(2 * kPatienceMs))
                return Fail("the starter did not end");
            // The row expects exit code 9 from a starter that ended at the step; another code
            // means it failed earlier or passed the step. The ".pid" file is needed as well,
            // because the script's process may not have run and so cannot have reported its own
            // id.
            if (starter.ExitCode() != 9 || !Exists(base + L".pid"))
                return Fail("the starter did not die at that step (exit code " + Text(starter.ExitCode()) + ")");
            // What is left of the script is stopped when the row ends.
            Child left = Child::Adopt(static_cast<DWORD>(std::atol(Field(Read(base + L".pid"), "pid").c_str())));
            // A process that could not be adopted is gone already, which also fits `killed`. One
            // that was adopted has to end without help, although it was created suspended and
            // nobody is left to resume it.
            if (killed && left.Started() && !left.WaitEnded(kPatienceMs))
                return Fail("the script's process outlived the starter, suspended");
            if (ran && !WaitForLine(runs, "ran"))
                return Fail("the script did not run");
            if (!ran)
            {
                // Proving that something did not run takes waiting: the row gives the script the
                // same time as the other rows before it looks for a report.
                Sleep(kSettleMs);
                if (Exists(runs))
                    return Fail("the script ran though the starter died before resuming it");
            }
            // The claim must exist exactly when the script did not run, so equal values are wrong
            // both ways. Ran with the claim left would run the script a second time; not run with
            // the claim gone would leave nothing for the next start to act on.
            if (Exists(claim) == ran)
                return Fail(ran ? "the script ran and its claim is still there"
                                : "the claim is gone though the script never ran: the install is lost");

            // The same script, claim and prefix once more, now with a starter that lives. It must
            // answer false after a first run and true otherwise.
            const Handoff next = StartThroughStarter(name, script, claimArg, false);
            if (Field(next.starter, "started") != (ran ? "0" : "1"))
                return Fail("the next start answered " + Field(next.starter, "started"));
            if (!ran && !WaitForLine(runs, "ran"))
                return Fail("the next start did not run it");
            Sleep(kSettleMs);
            // The sum over both starts: one line in the report and no claim, whichever of the two
            // ran the script.
            if (CountedRuns(runs) != "1" || Exists(claim))
                return Fail("in all it ran " + CountedRuns(runs) + " times, the claim " +
                            (Exists(claim) ? "still there" : "gone"));
            return Pass(ran ? "ran, claim gone; the next start answered false"
                            : std::string(killed ? "killed" : "left suspended") +
                                  ", claim kept; the next start ran it");
        });
    }
    return rows;
}

// Starts that are refused before anything is created, in the table itself:
// no process appears and the caller's priority is left alone.
std::vector<std::pair<std::string, std::function<Result()>>> RefusalRows()
{
    // Made while the list of rows is put together, before the first row runs, so the rows find
    // their files in place.
    Folder(kDataDir);
    Write(kDataDir + L"\\refused.bat", kCountingBatch);
    // Its name ends in ".bat" so that nothing but its being a folder can be the reason for the
    // refusal.
    Folder(kDataDir + L"\\a folder.bat");
    struct Case
    {
        const char* what;
        std::string script;
        std::string claim;
    };
    const std::string dir = Narrow(kDataDir);
    // In a command line for the interpreter a quote inside the name would end the quoted part, and
    // %refused% would be taken for a variable even between quotes. The last case has a script that
    // exists, so it is the missing claim alone that refuses it.
    const std::vector<Case> cases = {
        {"no name", "", ""},
        {"a missing script", dir + "/missing.bat", ""},
        {"a folder", dir + "/a folder.bat", ""},
        {"a name with a quote", dir + "/re\"fused.bat", ""},
        {"a name with a percent sign", dir + "/%refused%.bat", ""},
        {"a claim that is not there", dir + "/refused.bat", dir + "/no claim"},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    // The whole case is captured by value, strings included, because the list it comes from ends
    // with this function.
    for (const Case& c : cases)
        rows.emplace_back(std::string("update script: refused: ") + c.what, [c] {
            // Called in the table's own process and not through a starter, so that the caller's
            // priority can be looked at directly afterwards.
            if (platform::StartUpdateScript(c.script, c.claim))
                return Fail("answered true");
            // Expects the values a normal start gives the table, so the table itself has to run at
            // normal priority for these rows. Class and thread priority are set by separate calls
            // and are checked separately.
            if (GetPriorityClass(GetCurrentProcess()) != NORMAL_PRIORITY_CLASS ||
                GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_NORMAL)
                return Fail("the caller was raised for nothing");
            return Pass("false, the caller not raised");
        });
    return rows;
}

// --- what stands at a path ------------------------------------------------

bool IsReparsePoint(const std::wstring& path)
{
    // The attributes are those of the link itself, not of what it leads to. The test for the
    // invalid value has to be there: that value has all bits set, so a missing path would
    // otherwise look like a reparse point.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes `link` a junction to the folder `target` (no privilege needed).
bool MakeJunction(const std::wstring& link, const std::wstring& target)
{
    // Fails when something is at the path already; a junction is a folder with reparse data, so an
    // empty folder has to be made first.
    if (!CreateDirectoryW(link.c_str(), NULL))
        return false;
    // Backup semantics are what lets CreateFileW open a folder at all, and the reparse flag makes
    // the handle refer to this folder itself and not to a target.
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // The system follows this form of the path, so `target` has to be a full path. The plain form
    // is stored beside it for display.
    const std::wstring substitute = L"\\??\\" + target;
    // Room for both names with their terminators. For the target C:\t the first name has 8
    // characters and the second 4, so this is (8 + 1 + 4 + 1) * 2 = 28 bytes.
    const size_t pathBytes = (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t);
    // Eight bytes of header with the tag, the data length and a reserved field, then eight bytes
    // for the offsets and lengths of the two names. With the 28 bytes of the example the buffer
    // has 44. The vector starts out zeroed, which also sets the reserved field.
    std::vector<BYTE> buffer(8 + 8 + pathBytes);
    // Writes a 16-bit number low byte first, as the layout wants it. For C:\t the numbers are 36
    // for the data, 0 and 16 for the first name, 18 and 8 for the second; the lengths leave out
    // the terminators and the offsets count from the start of the names.
    auto put16 = [&buffer](size_t at, size_t value) {
        buffer[at] = static_cast<BYTE>(value & 0xff);
        buffer[at + 1] = static_cast<BYTE>((value >> 8) & 0xff);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(buffer.data(), &tag, 4);
    put16(4, 8 + pathBytes);                                      // data length
    put16(8, 0);                                                  // substitute name offset
    put16(10, substitute.size() * sizeof(wchar_t));               // its length
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));         // print name offset
    put16(14, target.size() * sizeof(wchar_t));                   // its length
    memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
           (target.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    // If this fails, an ordinary empty folder remains at `link`. The caller therefore checks with
    // IsReparsePoint before it judges what the layer sees.
    const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), NULL, 0, &returned, NULL);
    CloseHandle(handle);
    return made;
}

// Makes the files and folders at once and returns rows that look at them later. The rows for links
// make their links when they run, because they may find that the system does not allow it and have
// to skip.
std::vector<std::pair<std::string, std::function<Result()>>> ExamineRows()
{
    const std::wstring dir = Folder(L"examine");
    Write(dir + L"\\file", "x");
    Folder(dir + L"\\folder");
    // Written through the wide call, while the row names the same file in UTF-8 bytes. A layer
    // that took its paths for the system's code page would miss it.
    Write(dir + L"\\\u00dcbung \u00e4\u00f6\u00fc", "x");
    struct Case
    {
        const char* what;
        std::string path;
        EntryKind expected;
    };
    const std::string d = Narrow(dir);
    // A path below a file has to be Missing like one below a missing folder, although the system
    // reports different errors for them. NUL can be opened from wherever it is named, so existing
    // is not enough to count as a file.
    const std::vector<Case> cases = {
        {"a file", d + "/file", EntryKind::File},
        {"a folder", d + "/folder", EntryKind::Directory},
        {"nothing", d + "/nothing", EntryKind::Missing},
        {"under a missing folder", d + "/nothing/file", EntryKind::Missing},
        {"under a file", d + "/file/file", EntryKind::Missing},
        {"a name that is not ASCII", d + "/\xc3\x9c" "bung \xc3\xa4\xc3\xb6\xc3\xbc", EntryKind::File},
        {"the device NUL", "NUL", EntryKind::Other},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const Case& c : cases)
        rows.emplace_back(std::string("examine: ") + c.what + " is " + Name(c.expected), [c] {
            const EntryKind seen = platform::Examine(c.path);
            return seen == c.expected ? Pass() : Fail(std::string("seen as ") + Name(seen));
        });

    rows.emplace_back("examine: a symbolic link to a folder made by CreateSymbolicLinkW is Link", [dir] {
        // Several rows ask for this folder; Folder leaves an existing one alone, so each can run
        // without the others.
        Folder(dir + L"\\target");
        const std::wstring link = dir + L"\\symlink";
        const BOOL made = CreateSymbolicLinkW(link.c_str(), L"target",
                                              SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        // GetLastError is read right after the failed call, before another call can change it. A
        // missing privilege says nothing about the layer, so it skips the row.
        if (!made && GetLastError() == ERROR_PRIVILEGE_NOT_HELD)
            return Skip("skipped: this account may not make symbolic links (no developer mode)");
        // The answer of the call is not taken as proof; the link has to be visible as a reparse
        // point before Examine is judged by it.
        if (!IsReparsePoint(link))
            return Skip(g_underWine ? "skipped under Wine: CreateSymbolicLinkW answers success and makes nothing"
                                    : "skipped: no symbolic link could be made here");
        const EntryKind seen = platform::Examine(Narrow(link));
        return seen == EntryKind::Link ? Pass() : Fail(std::string("seen as ") + Name(seen));
    });
    rows.emplace_back("examine: a junction (mklink /J) is Link", [dir] {
        Folder(dir + L"\\target");
        const std::wstring link = dir + L"\\junction";
        // The target is spelled out from the current directory because `dir` is relative and a
        // junction stores a full path. The symbolic links in the neighbouring rows can name theirs
        // relative to the folder they lie in.
        const bool made = MakeJunction(link, CurrentDirectory() + L"\\" + dir + L"\\target");
        if (!made || !IsReparsePoint(link))
            return Skip(g_underWine ? "skipped under Wine: it cannot make a junction (FSCTL_SET_REPARSE_POINT)"
                                    : "skipped: no junction could be made here");
        const EntryKind seen = platform::Examine(Narrow(link));
        return seen == EntryKind::Link ? Pass() : Fail(std::string("seen as ") + Name(seen));
    });
    rows.emplace_back("examine: a symbolic link to a file made by CreateSymbolicLinkW is Link", [dir] {
        Write(dir + L"\\target file", "x");
        const std::wstring link = dir + L"\\file symlink";
        // Made without the directory flag, since the target is a file; Windows keeps the two kinds
        // of symbolic link apart.
        const BOOL made =
            CreateSymbolicLinkW(link.c_str(), L"target file", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        if (!made && GetLastError() == ERROR_PRIVILEGE_NOT_HELD)
            return Skip("skipped: this account may not make symbolic links (no developer mode)");
        if (!IsReparsePoint(link))
            return Skip(g_underWine ? "skipped under Wine: CreateSymbolicLinkW answers success and makes nothing"
                                    : "skipped: no symbolic link could be made here");
        const EntryKind seen = platform::Examine(Narrow(link));
        return seen == EntryKind::Link ? Pass() : Fail(std::string("seen as ") + Name(seen));
    });
    // Made from Linux before the run. Wine shows a Unix symbolic link to a
    // folder as a reparse point, one to a file as the file, and one that
    // leads nowhere not at all.
    const struct
    {
        const char* name;
        const char* hidden;
    } fixtures[] = {
        {"link-to-folder", nullptr},
        {"link-to-file", "skipped under Wine: it shows a Unix link to a file as the file itself"},
        {"dangling-link", "skipped under Wine: it does not show a Unix link that leads nowhere"},
    };
    for (const auto& fixture : fixtures)
    {
        const std::string path = std::string("fixtures/") + fixture.name;
        // A null pointer means that Wine has to show this link, so the row does not skip for it. A
        // text is the reason given when the link cannot be seen.
        const char* hidden = fixture.hidden;
        rows.emplace_back(std::string("examine: ") + fixture.name + " (a Unix symbolic link) is Link", [path, hidden] {
            if (!g_underWine)
                return Skip("skipped: made from Linux, for runs under Wine");
            // The reason counts only when the link really is not shown as one. If it is, the row
            // goes on and tests the layer.
            if (hidden && !IsReparsePoint(Wide(path)))
                return Skip(hidden);
            const EntryKind seen = platform::Examine(path);
            return seen == EntryKind::Link ? Pass() : Fail(std::string("seen as ") + Name(seen));
        });
    }
    return rows;
}

// Reading a file for its checksum: by its UTF-8 name, files only.
std::vector<std::pair<std::string, std::function<Result()>>> ReadRows()
{
    const std::wstring dir = Folder(L"read");
    // The same name as the UTF-8 bytes in the row below: U+6570 is e6 95 b0 and U+636E is e6 8d
    // ae.
    Write(dir + L"\\\u6570\u636e.txt", "published bytes");
    Folder(dir + L"\\folder");
    const std::string d = Narrow(dir);
    const struct
    {
        const char* what;
        std::string path;
        bool read;
    } cases[] = {
        {"a Chinese name gives the file's bytes", d + "/\xe6\x95\xb0\xe6\x8d\xae.txt", true},
        {"a folder is no file", d + "/folder", false},
        {"nothing is no file", d + "/nothing", false},
        {"the device NUL is no file", "NUL", false},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const auto& c : cases)
    {
        const std::string path = c.path;
        const bool expected = c.read;
        rows.emplace_back(std::string("read: ") + c.what, [path, expected] {
            std::string bytes;
            // Appends, so the row does not depend on whether the bytes come in one piece or in
            // several.
            const bool read = platform::ReadRegularFile(path, [&bytes](const unsigned char* b, std::size_t size) {
                bytes.append(reinterpret_cast<const char*>(b), size);
            });
            // The folder and the device exist and still must be refused: neither has contents that
            // a checksum of a published file could be compared with.
            if (read != expected)
                return Fail(read ? "read" : "not read");
            if (read && bytes != "published bytes")
                return Fail("read \"" + bytes + "\"");
            return Pass();
        });
    }
    return rows;
}

// Only symbolic links and junctions are links: the reparse points of
// OneDrive, of deduplication and of compressed system files stand for the
// files and folders they hold, which the launcher reads like any other.
std::vector<std::pair<std::string, std::function<Result()>>> ReparseTagRows()
{
    // These rows pass bare tag values to the layer and need no file, so they also cover tags that
    // cannot be set on a file here, under Wine as on Windows.
    const struct
    {
        const char* what;
        unsigned long tag;
        bool link;
    } cases[] = {
        {"a symbolic link (IO_REPARSE_TAG_SYMLINK)", 0xA000000CUL, true},
        {"a junction (IO_REPARSE_TAG_MOUNT_POINT)", 0xA0000003UL, true},
        {"a cloud file (IO_REPARSE_TAG_CLOUD)", 0x9000001AUL, false},
        {"a OneDrive file on demand (IO_REPARSE_TAG_CLOUD_6)", 0x9000601AUL, false},
        {"a OneDrive file (IO_REPARSE_TAG_ONEDRIVE)", 0x80000021UL, false},
        {"a deduplicated file (IO_REPARSE_TAG_DEDUP)", 0x80000013UL, false},
        {"a compressed system file (IO_REPARSE_TAG_WOF)", 0x80000017UL, false},
        {"another program's tag", 0x00004C41UL, false},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const auto& c : cases)
    {
        const unsigned long tag = c.tag;
        const bool link = c.link;
        rows.emplace_back(std::string("reparse tag: ") + c.what + (link ? " is a link" : " is not a link"),
                          [tag, link] {
                              // Compares the answer with what is expected, so a link that is not
                              // recognised and a plain file taken for a link both fail, with
                              // different texts.
                              return platform::IsLinkReparseTag(tag) == link
                                         ? Pass()
                                         : Fail(link ? "taken for no link" : "taken for a link");
                          });
    }
    return rows;
}

// Gives `path` a reparse point of a tag of another program's, as a cloud
// file or a deduplicated one has (those tags only their drivers may set).
bool MakeOtherReparsePoint(const std::wstring& path)
{
    // The same flags as in MakeJunction: one to be able to open a folder, the other to act on the
    // entry itself.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const char payload[] = "data";
    // A tag without Microsoft's high bit has to come with a GUID, and so in this larger form of
    // the buffer. The header size does not include the data, which is added here with its
    // terminator, 5 bytes in all.
    std::vector<BYTE> buffer(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + sizeof payload);
    REPARSE_GUID_DATA_BUFFER* data = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buffer.data());
    data->ReparseTag = 0x00004C41;
    // Counts the data alone, without the tag, the length or the GUID in front of it; the full size
    // of the buffer goes to DeviceIoControl.
    data->ReparseDataLength = sizeof payload;
    const GUID owner = {0x6c61756e, 0x6368, 0x6572, {0x74, 0x61, 0x62, 0x6c, 0x65, 0x72, 0x6f, 0x77}};
    // The GUID belongs to the tag: the system lets a reparse point be changed or removed only with
    // the pair it was set with.
    data->ReparseGuid = owner;
    memcpy(data->GenericReparseBuffer.DataBuffer, payload, sizeof payload);
    DWORD returned = 0;
    const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), NULL, 0, &returned, NULL);
    CloseHandle(handle);
    return made;
}

std::vector<std::pair<std::string, std::function<Result()>>> OtherReparsePointRows()
{
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    // One row for a file and one for a folder; `folder` also chooses the title, the path and the
    // expected kind.
    for (const bool folder : {false, true})
        rows.emplace_back(std::string("examine: a ") + (folder ? "folder" : "file") +
                              " with a reparse point of another kind (as in OneDrive) is " +
                              (folder ? "Directory" : "File"),
                          [folder] {
                              const std::wstring path =
                                  Folder(L"examine") + (folder ? L"\\cloud folder" : L"\\cloud file");
                              // Calls CreateDirectoryW directly because Folder hides failures, and
                              // an entry that is already there should end the row.
                              if (folder ? !CreateDirectoryW(path.c_str(), NULL) : !Write(path, "x"))
                                  return Fail("could not make it");
                              if (!MakeOtherReparsePoint(path) || !IsReparsePoint(path))
                                  return Skip(g_underWine ? "skipped under Wine: it makes no reparse point but "
                                                            "its own links (FSCTL_SET_REPARSE_POINT); the tags "
                                                            "are checked in the rows above"
                                                          : "skipped: no reparse point could be made here");
                              // The reparse attribute is set here just as on a link, so a layer
                              // that looked at the attribute alone would answer Link. It has to
                              // read the tag to get this right.
                              const EntryKind expected = folder ? EntryKind::Directory : EntryKind::File;
                              const EntryKind seen = platform::Examine(Narrow(path));
                              return seen == expected ? Pass() : Fail(std::string("seen as ") + Name(seen));
                          });
    return rows;
}

// --- paths of the player's own summary -------------------------------------

// The summary reader takes a name for one that leads out of the data
// directory as the system would: here a backslash separates folders and
// "C:" names a drive.
Result SummaryPathsFollowWindowsRules()
{
    if (!platform::UsesWindowsPaths())
        return Fail("the layer says paths here follow POSIX rules");
    // Each name leaves the directory in its own way: up through a backslash, relative to the
    // current folder of a drive, by a full path, and down one folder but up two. Under POSIX rules
    // all four would be plain file names.
    for (const char* name : {"..\\x", "C:x", "c:\\x", "a\\..\\..\\x"})
        if (ServerPath::IsSafe(name))
            return Fail(std::string(name) + " counts as inside the data directory");
    return Pass("..\\x, C:x, c:\\x, a\\..\\..\\x are outside");
}

// --- the data directory's lock ---------------------------------------------

struct LockHolder
{
    // The lock lives as long as this process does, so the LockHolder has to stay in scope for as
    // long as the row needs the directory to be locked.
    Child process;
    std::string report;
};

// Starts a process that tries to lock `dir` and reports the outcome; the report stays empty when
// the process did not start or did not answer. With `spawn` it also starts a child of its own,
// whose id it reports. `name` has to differ between calls, so that one holder's report is not read
// as another's.
LockHolder TakeLock(const std::wstring& dir, const std::wstring& name, bool spawn = false)
{
    LockHolder holder;
    const std::wstring report = Folder(L"lock") + L"\\" + name;
    holder.process = Child::Role(L"lock " + Q(dir) + L" " + Q(report) + (spawn ? L" spawn" : L""));
    if (holder.process.Started() && WaitForFile(report))
        ReadWhole(report, holder.report);
    return holder;
}

// Turns the report into words for a message: "busy" alone, the result and the reason joined by a
// colon when there is one, or "no answer" for an empty report.
std::string LockAnswer(const LockHolder& holder)
{
    const std::string result = Field(holder.report, "result");
    return result.empty() ? "no answer" : result + (Field(holder.report, "error").empty() ? "" : ": " + Field(holder.report, "error"));
}

// Shared by several rows, so a holder that outlived its row would make the next one find the
// directory busy.
const std::wstring kLocked = L"locked data";

Result LockExclusive()
{
    Folder(kLocked);
    LockHolder first = TakeLock(kLocked, L"first");
    if (Field(first.report, "result") != "held")
        return Fail("the first process: " + LockAnswer(first));
    // `first` is still in scope here and its process still runs; that is what the second one has
    // to run into.
    LockHolder second = TakeLock(kLocked, L"second");
    if (Field(second.report, "result") != "busy")
        return Fail("the second process: " + LockAnswer(second));
    return Pass("held, then busy for a second process");
}

Result LockLeavesFolderUsable()
{
    Folder(kLocked);
    if (!Write(kLocked + L"\\readme.txt", "hello\n"))
        return Fail("could not write a file in it");
    LockHolder holder = TakeLock(kLocked, L"usable");
    if (Field(holder.report, "result") != "held")
        return Fail("the lock: " + LockAnswer(holder));
    WIN32_FIND_DATAW found;
    // From here on the table acts as an outsider: the lock belongs to the other process, and each
    // way of using the folder is tried while that process holds it.
    HANDLE search = FindFirstFileW((kLocked + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return Fail("the folder cannot be listed (error " + Text(GetLastError()) + ")");
    FindClose(search);
    if (Read(kLocked + L"\\readme.txt") != "hello\n")
        return Fail("a file in it cannot be read");
    std::string error;
    // Writes a new file in the folder and renames it there, so this one call tries both under the
    // lock.
    if (!platform::ReplaceFile(Narrow(kLocked) + "/summary", "new\n", error))
        return Fail("a file in it cannot be replaced: " + error);
    // Without the flag for replacing, the move fails if "renamed" exists already, so the row
    // counts on a fresh scratch folder.
    if (!MoveFileExW((kLocked + L"\\summary").c_str(), (kLocked + L"\\renamed").c_str(), 0))
        return Fail("a file in it cannot be renamed");
    return Pass("listed, read, replaced, renamed");
}

Result LockReleasedOnKill()
{
    Folder(kLocked);
    LockHolder holder = TakeLock(kLocked, L"killed");
    if (Field(holder.report, "result") != "held")
        return Fail("the lock: " + LockAnswer(holder));
    holder.process.Stop(); // TerminateProcess: no clean-up of its own
    LockHolder next = TakeLock(kLocked, L"after-kill");
    if (Field(next.report, "result") != "held")
        return Fail("after the holder was killed: " + LockAnswer(next));
    return Pass("held again once the holder was killed");
}

Result LockNotInherited()
{
    Folder(kLocked);
    // The holder starts its child with handle inheritance on, so a lock kept in an inheritable
    // handle would pass to the child.
    LockHolder holder = TakeLock(kLocked, L"parent", true);
    if (Field(holder.report, "result") != "held")
        return Fail("the lock: " + LockAnswer(holder));
    Child inheritor = Child::Adopt(static_cast<DWORD>(std::atol(Field(holder.report, "child").c_str())));
    if (!inheritor.Started())
        return Fail("the holder's child did not start");
    holder.process.Stop();
    // The row proves nothing unless the child is still there: with it gone, the lock would be free
    // whether its handle was inherited or not.
    if (!inheritor.Running())
        return Fail("the holder's child ended with it");
    // A third process tries while the holder is dead and its child alive. Busy would mean that the
    // child keeps the directory locked.
    LockHolder next = TakeLock(kLocked, L"after-parent");
    if (Field(next.report, "result") != "held")
        return Fail("while the holder's child (started inheriting handles) runs: " + LockAnswer(next));
    return Pass("free while the child that inherited handles still runs");
}

Result LockTwiceInOneProcess()
{
    // The table itself takes this lock and no release follows, so the row has a folder that no
    // other row uses.
    const std::wstring dir = Folder(L"locked twice");
    std::string error;
    const LockResult first = platform::LockDirectory(Narrow(dir), error);
    if (first != LockResult::Held)
        return Fail(std::string("the first time: ") + Name(first) + " " + error);
    const LockResult again = platform::LockDirectory(Narrow(dir), error);
    if (again != LockResult::Held)
        return Fail(std::string("the second time: ") + Name(again) + " " + error);
    // The same folder under another spelling, full where the first was relative. Comparing the
    // texts of the two paths would not be enough to answer Held here.
    const LockResult otherName = platform::LockDirectory(Narrow(CurrentDirectory() + L"\\" + dir), error);
    if (otherName != LockResult::Held)
        return Fail(std::string("by its full path: ") + Name(otherName) + " " + error);
    // Shows that the repeated calls left the lock in place: for another process the folder is
    // still taken.
    LockHolder other = TakeLock(dir, L"twice-other");
    if (Field(other.report, "result") != "busy")
        return Fail("another process: " + LockAnswer(other));
    return Pass("Held, Held again, Held by its full path; busy for another process");
}

std::vector<std::pair<std::string, std::function<Result()>>> LockFailureRows()
{
    Write(L"not a folder", "x");
    const struct
    {
        const char* what;
        const char* dir;
        const char* reason;
    } cases[] = {
        {"a missing folder", "no such folder", "cannot open"},
        {"a file", "not a folder", "not a directory"},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const auto& c : cases)
    {
        // Turned into std::string copies here, because the row runs after the table of cases is
        // gone and searches the reason for both.
        const std::string dir = c.dir;
        const std::string reason = c.reason;
        rows.emplace_back(std::string("lock: ") + c.what + " is Failed, with the reason", [dir, reason] {
            std::string error;
            const LockResult result = platform::LockDirectory(dir, error);
            if (result != LockResult::Failed)
                return Fail(std::string("answered ") + Name(result));
            // The reason has to name the path between a backtick and an apostrophe and also give
            // the cause: for the first case it holds `no such folder' and "cannot open".
            if (error.find("`" + dir + "'") == std::string::npos || error.find(reason) == std::string::npos)
                return Fail("the reason was: " + error);
            return Pass(error);
        });
    }
    return rows;
}

// --- replacing a file --------------------------------------------------------

const std::wstring kReplaced = L"replaced";

Result ReplaceNew()
{
    Folder(kReplaced);
    std::string error;
    if (!platform::ReplaceFile(Narrow(kReplaced) + "/new", "first\n", error))
        return Fail(error);
    if (Read(kReplaced + L"\\new") != "first\n")
        return Fail("it holds " + Read(kReplaced + L"\\new"));
    // The layer writes the content to the path with ".new" added and then renames it; for the file
    // "new" that is "new.new", which must be gone after a success.
    if (Exists(kReplaced + L"\\new.new"))
        return Fail("the file written beside it was left");
    return Pass();
}

Result ReplaceExisting()
{
    Folder(kReplaced);
    Write(kReplaced + L"\\existing", "old\n");
    std::string error;
    if (!platform::ReplaceFile(Narrow(kReplaced) + "/existing", "new\n", error))
        return Fail(error);
    if (Read(kReplaced + L"\\existing") != "new\n")
        return Fail("it holds " + Read(kReplaced + L"\\existing"));
    return Pass();
}

Result ReplaceClearsLeftover()
{
    Folder(kReplaced);
    const std::wstring leftover = kReplaced + L"\\leftover.new";
    Write(leftover, "half a file");
    // Such a file can remain when an earlier replacement was cut short. Read-only makes both a
    // plain overwrite and a plain delete fail on Windows, so the layer has to deal with the
    // attribute to get past it.
    SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_READONLY);
    std::string error;
    if (!platform::ReplaceFile(Narrow(kReplaced) + "/leftover", "whole\n", error))
        return Fail(error);
    if (Read(kReplaced + L"\\leftover") != "whole\n" || Exists(leftover))
        return Fail("the leftover was not cleared");
    return Pass();
}

Result ReplaceFolderInTheWay()
{
    Folder(kReplaced);
    Folder(kReplaced + L"\\a folder");
    // A file inside shows whether the folder was touched, since the folder's own name would be the
    // same after being emptied.
    Write(kReplaced + L"\\a folder\\inside", "kept\n");
    std::string error;
    const std::string path = Narrow(kReplaced) + "/a folder";
    if (platform::ReplaceFile(path, "new\n", error))
        return Fail("answered true");
    if (error.find("`" + path + "'") == std::string::npos)
        return Fail("the reason does not name the path: " + error);
    // Besides the folder's contents, the file written beside it is checked: a refused replacement
    // has to clean up after itself.
    if (Read(kReplaced + L"\\a folder\\inside") != "kept\n" || Exists(kReplaced + L"\\a folder.new"))
        return Fail("something was changed");
    return Pass(error);
}

Result ReplaceNotAscii()
{
    const std::wstring dir = Folder(L"\u00dcbung");
    std::string error;
    // The literal is split after \x9c because a hexadecimal escape takes in the digits that follow
    // it, and the "b" of the name would count as one.
    if (!platform::ReplaceFile("\xc3\x9c" "bung/summe \xc3\xa4", "x\n", error))
        return Fail(error);
    if (Read(dir + L"\\summe \u00e4") != "x\n")
        return Fail("the file is not where its UTF-8 name says");
    return Pass();
}

Result ReplaceKilled()
{
    Folder(kReplaced);
    const std::wstring file = kReplaced + L"\\killed";
    const std::string size = Text(256 * 1024);
    std::string seen;
    // Killed at a few moments; each time the file is one of the two whole.
    for (int round = 0; round < 4; ++round)
    {
        // A report per round, so that the line "running" from the round before cannot be taken for
        // the new writer's.
        const std::wstring report = kReplaced + L"\\killed-report-" + Wide(Text(round));
        Child writer = Child::Role(L"replace-loop " + Q(file) + L" " + Q(report));
        if (!WaitForLine(report, "running"))
            return Fail("the writer did not start: " + Read(report));
        // Gives 0, 7, 14 and 21 ms, so that the kill meets the writer at different points of its
        // loop.
        Sleep(static_cast<DWORD>(7 * round));
        writer.Stop();
        const std::string content = Read(file);
        // A whole version has 262144 bytes that are the same character throughout; a shorter file
        // or a second character in it shows a mixture of two. The 'a' stands in where there is no
        // first character to compare with.
        const bool whole = content.size() == 256 * 1024 &&
                           content.find_first_not_of(content.empty() ? 'a' : content[0]) == std::string::npos;
        if (!whole)
            return Fail("after a kill the file held " + Text(static_cast<long long>(content.size())) +
                        " bytes, not one whole version");
        // The file is known to be whole at this point, so it has a first character. The letters
        // collected show which version each kill left behind.
        seen += content[0];
    }
    return Pass("whole each time (" + seen + ")");
}

Result ReplaceLink()
{
    // Made from Linux before the run; Wine shows it as the file it leads to,
    // but replacing the name still must not write through it.
    if (!g_underWine)
        return Skip("skipped: the link is made from Linux, for runs under Wine");
    std::string error;
    if (!platform::ReplaceFile("fixtures/replace-link", "new\n", error))
        return Fail(error);
    // This file lies behind the link. Writing through the link would change it and still leave the
    // right content readable at the path, so both sides have to be looked at.
    if (Read(L"fixtures\\outside.txt") != "outside\n")
        return Fail("the file the link led to was written");
    if (Read(L"fixtures\\replace-link") != "new\n")
        return Fail("the new content is not at the path");
    return Pass("the link replaced, the file it led to untouched");
}

// --- what a failure's text says of the disk --------------------------------

// The system's words for `code` as the layer quotes them: without the
// closing full stop.
std::string SystemWords(DWORD code)
{
    wchar_t* buffer = NULL;
    // With ALLOCATE_BUFFER the system makes the buffer and stores its address, which is why a
    // pointer to the pointer goes in under a cast. IGNORE_INSERTS leaves placeholders in the
    // message as they are, since no values are given for them.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, NULL);
    // A code without a message gives length 0 and an empty text; the rows on disk errors take that
    // as a reason to skip.
    std::string text = length > 0 && buffer ? Narrow(std::wstring(buffer, length)) : std::string();
    if (buffer)
        LocalFree(buffer);
    // The message ends in a full stop and a line break, and the loop takes them off from the back
    // in whatever order they come: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// The overload for the kinds that KindOfError tells apart, used in the titles and the failures of
// DiskErrorRows.
const char* Name(platform::DiskError kind)
{
    switch (kind)
    {
    case platform::DiskError::Full:
        return "Full";
    case platform::DiskError::NotWritable:
        return "NotWritable";
    case platform::DiskError::Other:
        return "Other";
    }
    return "?";
}

// The system's messages, in its own language, inside the texts the layer
// and the patch library make of them; the C runtime's words as well.
std::vector<std::pair<std::string, std::function<Result()>>> DiskErrorRows()
{
    using platform::DiskError;
    // A file that another program has open or has locked counts as NotWritable like one without
    // permission: in each of these cases the disk has room and the write is refused.
    const struct
    {
        const char* what;
        DWORD code;
        DiskError kind;
    } system[] = {
        {"ERROR_DISK_FULL", ERROR_DISK_FULL, DiskError::Full},
        {"ERROR_HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL, DiskError::Full},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, DiskError::NotWritable},
        {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT, DiskError::NotWritable},
        {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, DiskError::NotWritable},
        {"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION, DiskError::NotWritable},
        {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, DiskError::Other},
        {"ERROR_INVALID_NAME", ERROR_INVALID_NAME, DiskError::Other},
    };
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    for (const auto& c : system)
    {
        const DWORD code = c.code;
        const DiskError kind = c.kind;
        rows.emplace_back(std::string("disk error: the system's message of ") + c.what + " is " + Name(kind),
                          [code, kind] {
                              // Fetched when the row runs, in the language of this system, so the
                              // row does not depend on English messages.
                              const std::string words = SystemWords(code);
                              if (words.empty())
                                  return Skip("skipped: the system has no message for it");
                              // The words are put at the end of a longer text, since KindOfError
                              // gets whole messages and has to find the system's part in them.
                              const std::string text = "cannot flush `update/data' to the disk: " + words;
                              const DiskError seen = platform::KindOfError(text);
                              return seen == kind ? Pass("\"" + words + "\"")
                                                  : Fail(std::string("\"") + words + "\" seen as " + Name(seen));
                          });
    }
    // The same check for error numbers of the C runtime, whose words differ from the system's
    // messages for similar failures. EFBIG, a file too large for the disk's rules, counts as Full.
    const struct
    {
        const char* what;
        int error;
        DiskError kind;
    } runtime[] = {
        {"ENOSPC", ENOSPC, DiskError::Full},
        {"EFBIG", EFBIG, DiskError::Full},
        {"EACCES", EACCES, DiskError::NotWritable},
        {"EROFS", EROFS, DiskError::NotWritable},
        {"EPERM", EPERM, DiskError::NotWritable},
        {"ENOTDIR", ENOTDIR, DiskError::NotWritable},
        {"ENOENT", ENOENT, DiskError::Other},
    };
    for (const auto& c : runtime)
    {
        const int error = c.error;
        const DiskError kind = c.kind;
        rows.emplace_back(std::string("disk error: the C runtime's words for ") + c.what + " are " + Name(kind),
                          [error, kind] {
                              // Copied into a string at once, because strerror may reuse its
                              // buffer at the next call.
                              const std::string words = std::strerror(error);
                              // Here the words are in the middle of the text, with line breaks
                              // before and after, so looking at the end alone would not find them.
                              const std::string text = ":\ncannot write `update/levels/1.pak': " + words + "\n";
                              const DiskError seen = platform::KindOfError(text);
                              return seen == kind ? Pass("\"" + words + "\"")
                                                  : Fail(std::string("\"") + words + "\" seen as " + Name(seen));
                          });
    }
    return rows;
}

// --- flushing files before the list that vouches for them ------------------

// How long a call that waits for a file another process holds may take
// before the row counts it as unbounded: the layer waits about 2 s at most.
const DWORD kHeldBoundMs = 10000;

const std::wstring kFlushed = L"flushed";

// The names FlushFiles is asked for, one at a time as the run hands them.
std::function<std::string(std::size_t)> Names(const std::vector<std::string>& names)
{
    // The function object keeps its own copy of the names, so it does not depend on the caller's
    // vector. The index is not checked: FlushFiles must stay below the count it is given, which
    // the rows take from the same vector.
    return [names](std::size_t i) { return names[i]; };
}

Result FlushSkipsFolder()
{
    Folder(kFlushed);
    std::vector<std::string> names;
    // One folder would not show the fault clearly: at up to 300 ms each, four would reach the full
    // second the layer waits in all, well above the 800 ms tested below.
    for (const char* name : {"a folder", "another folder", "a third folder", "a fourth folder"})
    {
        Folder(kFlushed + L"\\" + Wide(name));
        names.push_back(name);
    }
    // No such file is made. A name that has gone must be passed over like the folders and must not
    // turn the answer into false.
    names.push_back("gone");
    std::string error;
    const double start = NowMs();
    if (!platform::FlushFiles(Narrow(kFlushed), names.size(), Names(names), error))
        return Fail(error);
    const double took = NowMs() - start;
    // Skipped at once: a folder opened for writing would be refused as
    // access denied, and waited for like a held file, 1 s in all.
    if (took >= 800)
        return Fail("true, but only after " + Ms(took) + ": the folders were waited for");
    return Pass("true in " + Ms(took) + ": the folders and the missing name skipped without a wait");
}

Result FlushSkipsHeldFiles()
{
    // Many at once, as a running program holds its own DLLs: the wait is
    // bounded for the whole call, not only for each file.
    const int count = 32;
    const std::wstring dir = Folder(kFlushed + L"\\held");
    std::vector<std::string> names;
    // FileHold can be neither copied nor moved, so the vector keeps pointers to them.
    std::vector<std::unique_ptr<FileHold>> holds;
    for (int i = 0; i < count; ++i)
    {
        const std::string name = "held-" + Text(i) + ".dll";
        Write(dir + L"\\" + Wide(name), "code\n");
        names.push_back(name);
        // Sharing 0 keeps others from opening the file at all, for reading as well as for writing,
        // until the hold is released.
        holds.push_back(std::make_unique<FileHold>(dir + L"\\" + Wide(name), 0));
        if (!holds.back()->Held())
            return Fail("could not hold " + name);
    }
    Write(dir + L"\\free", "x\n");
    // Comes last in the list, so the call meets a file that it can flush after it has dealt with
    // the held ones.
    names.push_back("free");
    // Wine refuses a second open of a file held without sharing, as Windows
    // does; should it not, the row shows nothing.
    HANDLE probe = CreateFileW((dir + L"\\held-0.dll").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, 0, NULL);
    if (probe != INVALID_HANDLE_VALUE)
    {
        CloseHandle(probe);
        return Skip("skipped: this system opens a file held without sharing for writing");
    }
    bool flushed = false;
    std::string error;
    const std::string d = Narrow(dir);
    // Runs on a second thread, so that the row can give up on a call that does not return. The
    // call writes to `flushed` and `error` of this function, which therefore must not return while
    // it is running.
    TimedCall call([&] { flushed = platform::FlushFiles(d, names.size(), Names(names), error); });
    if (!call.Started())
        return Fail("no thread for the call");
    if (!call.Wait(kHeldBoundMs))
    {
        // Letting the files go lets the stuck call finish; only then may the row return, because
        // the thread still uses its local variables.
        holds.clear();
        call.Wait(INFINITE);
        return Fail("still waiting after " + Ms(kHeldBoundMs) + " (it returned once the files were let go)");
    }
    if (!flushed)
        return Fail(error);
    // The layer waits 1 s in all; the bound leaves room for a slow machine
    // but not for the 300 ms it may wait for each of 32 files.
    if (call.TookMs() > 4000)
        return Fail("true, but only after " + Ms(call.TookMs()));
    return Pass("true in " + Ms(call.TookMs()) + " with " + Text(count) + " files held without sharing");
}

Result FlushOtherFailureFails()
{
    Folder(kFlushed);
    // A name the system refuses: no holder's doing, so no reason to skip.
    const std::vector<std::string> names = {"bad|name"};
    std::string error;
    if (platform::FlushFiles(Narrow(kFlushed), names.size(), Names(names), error))
        return Fail("answered true");
    // The path in the reason is the folder and the name joined by a slash, `flushed/bad|name', in
    // the same quotes as in the layer's other messages.
    if (error.find("`" + Narrow(kFlushed) + "/bad|name'") == std::string::npos)
        return Fail("the reason does not name the path: " + error);
    return Pass(error);
}

// --- replacing a file that another process holds ---------------------------

// Whether this system refuses to rename over a file held without
// FILE_SHARE_DELETE, as Windows does; without that the rows show nothing.
bool RenameOverHeldRefused(const std::wstring& dir)
{
    // Both files are written anew each time, since on a system that allows the rename the first
    // would be replaced and the second gone.
    Write(dir + L"\\probe", "old\n");
    Write(dir + L"\\probe.other", "new\n");
    // Others may read and write, but not delete. Renaming over a file removes it, and that is what
    // this hold forbids.
    FileHold hold(dir + L"\\probe", FILE_SHARE_READ | FILE_SHARE_WRITE);
    // Counts as refused only when the hold was in effect; without it a rename that failed for
    // another reason would be misread. The hold ends with this function, so the rows start without
    // it.
    const bool refused = hold.Held() && !MoveFileExW((dir + L"\\probe.other").c_str(), (dir + L"\\probe").c_str(),
                                                      MOVEFILE_REPLACE_EXISTING);
    return refused;
}

// Whether the file at `path` can be opened sharing everything: once the
// layer has closed the file it writes beside the target, it renames it.
bool IsClosed(const std::wstring& path)
{
    // Asks for reading and shares everything, so what can refuse it is the sharing of the handle
    // that the layer writes with. Sharing deletion matters for the layer as well: otherwise this
    // short look could itself get in the way of the rename.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // Also false while the file does not exist yet, so the caller can poll from before the layer
    // has begun to write.
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}

Result ReplaceHeldForAMoment()
{
    const std::wstring dir = Folder(kReplaced + L"\\held");
    if (!RenameOverHeldRefused(dir))
        return Skip("skipped: this system renames over a file held without FILE_SHARE_DELETE");
    const std::wstring file = dir + L"\\summary";
    Write(file, "old\n");
    FileHold hold(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!hold.Held())
        return Fail("could not hold the file");
    bool replaced = false;
    std::string error;
    const std::string path = Narrow(file);
    // On a thread of its own, because the call is expected to wait for the hold that this thread
    // has to let go.
    TimedCall call([&] { replaced = platform::ReplaceFile(path, "new\n", error); });
    if (!call.Started())
        return Fail("no thread for the call");
    // Let go about 200 ms after the new content is written and closed beside
    // it, that is once the rename has met the hold.
    bool met = false;
    const double deadline = NowMs() + kHeldBoundMs;
    // Each turn waits up to 1 ms for the call and then looks at the file beside the target. The
    // loop also ends when the call returns early or the time is up, so it cannot hang if the file
    // is missed.
    while (!met && !call.Wait(1) && NowMs() < deadline)
        met = IsClosed(file + L".new");
    if (met)
        Sleep(200);
    // Done in both cases: if the moment was missed, the file is let go without the pause, and the
    // row still checks that the replacement succeeds.
    hold.Release();
    if (!call.Wait(kHeldBoundMs))
        return Fail("still waiting " + Ms(kHeldBoundMs) + " after the file was let go");
    if (!replaced)
        return Fail(error);
    if (Read(file) != "new\n")
        return Fail("it holds " + Read(file));
    // The rename has to have used up the file beside it; a copy of the content would leave that
    // file behind.
    if (Exists(file + L".new"))
        return Fail("the file written beside it was left");
    return Pass("replaced in " + Ms(call.TookMs()) + ", the hold let go after about 200 ms");
}

Result ReplaceHeldForGood()
{
    const std::wstring dir = Folder(kReplaced + L"\\held");
    if (!RenameOverHeldRefused(dir))
        return Skip("skipped: this system renames over a file held without FILE_SHARE_DELETE");
    const std::wstring file = dir + L"\\record";
    Write(file, "old\n");
    FileHold hold(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!hold.Held())
        return Fail("could not hold the file");
    // Starts as true, the wrong answer here, so a call that did not set it could not pass for a
    // refusal.
    bool replaced = true;
    std::string error;
    const std::string path = Narrow(file);
    TimedCall call([&] { replaced = platform::ReplaceFile(path, "new\n", error); });
    if (!call.Started())
        return Fail("no thread for the call");
    if (!call.Wait(kHeldBoundMs))
    {
        // The same order as in FlushSkipsHeldFiles: release, wait for the thread, then return,
        // since the thread writes to variables of this function.
        hold.Release();
        call.Wait(INFINITE);
        return Fail("still waiting after " + Ms(kHeldBoundMs) + " (it returned once the file was let go)");
    }
    // The call has returned by now, so letting the file go can no longer change its answer.
    hold.Release();
    if (replaced)
        return Fail("answered true while the file was held");
    bool systemWords = false;
    // Which of the three errors the rename meets is up to the system, so each is accepted. The
    // whole reason has to match, for instance: cannot write `replaced\held\record': Access is
    // denied.
    for (const DWORD code : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION})
        systemWords = systemWords || error == "cannot write `" + path + "': " + SystemWords(code);
    if (!systemWords)
        return Fail("the reason is not the system's: " + error);
    if (Read(file) != "old\n" || Exists(file + L".new"))
        return Fail("something was changed");
    // Ties this failure to the classification checked in DiskErrorRows: a file held by another
    // program has to come out as one that cannot be written, not as an unknown error.
    if (platform::KindOfError(error) != platform::DiskError::NotWritable)
        return Fail("the reason does not count as \"cannot be written\": " + error);
    return Pass("false after " + Ms(call.TookMs()) + ": " + error);
}

// --- paths longer than the classic calls take ------------------------------

// A folder chain made with \\?\ below the scratch folder whose path, relative
// as the launcher gives it, is over 260 characters; its full form more so.
// Wine has no MAX_PATH limit of its own, so under Wine these rows pass with
// or without the layer's \\?\ prefix: they show that the prefixed paths
// work, not that the prefix is needed. On Windows without the system's long
// path setting, a classic call fails on each of them.
struct LongFolder
{
    std::string path;   // '/'-separated and relative, as the launcher's paths are
    std::wstring whole; // the same with \\?\, for the table's own calls
};

// Builds the chain once, at the first call, and gives the rows the same folder afterwards. A
// failure to make it is not reported here; the row that examines it checks the length and the
// file.
const LongFolder& LongChain()
{
    static const LongFolder chain = [] {
        LongFolder folder;
        folder.path = "long";
        // With this prefix the system takes the path literally, without resolving relative parts
        // or turning slashes round. So it has to start from the full current directory and use
        // backslashes throughout.
        folder.whole = L"\\\\?\\" + CurrentDirectory() + L"\\long";
        CreateDirectoryW(folder.whole.c_str(), NULL);
        // Each name has 48 characters and a separator, so the relative path grows from 4 to 4 + 6
        // * 49 = 298, past 260 even before the working directory is added. The folders are made
        // one by one because CreateDirectoryW makes a single level.
        for (int level = 0; level < 6; ++level)
        {
            const std::string name = "a folder with a rather long name, level " + Text(level) + " of six";
            folder.path += "/" + name;
            folder.whole += L"\\" + Wide(name);
            CreateDirectoryW(folder.whole.c_str(), NULL);
        }
        WriteWhole(folder.whole + L"\\data.pak", "published bytes");
        // A folder next to the file, so the flush row has one to pass over at this depth.
        CreateDirectoryW((folder.whole + L"\\inner").c_str(), NULL);
        return folder;
    }();
    return chain;
}

std::string LongDetail(const std::string& what)
{
    return what + " (" + Text(static_cast<long long>(LongChain().path.size())) +
           " characters; Wine takes such paths without the prefix too)";
}

// The rows share the chain, and "summary", which the replace row makes, is among the names that
// the flush row hands over later.
std::vector<std::pair<std::string, std::function<Result()>>> LongPathRows()
{
    std::vector<std::pair<std::string, std::function<Result()>>> rows;
    rows.emplace_back("long path: named with \\\\?\\ from 260 characters on, shorter ones as they are", [] {
        const LongFolder& chain = LongChain();
        const std::wstring whole = platform::SystemPathOf(chain.path + "/data.pak");
        const std::wstring expected = L"\\\\?\\" + CurrentDirectory() + L"\\" + Wide(chain.path) + L"\\data.pak";
        std::wstring backslashed = expected;
        // The expected path still has the slashes of the relative one. After the prefix a slash is
        // not a separator, so the layer has to have turned them into backslashes.
        std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');
        if (whole != backslashed)
            return Fail("named " + Narrow(whole));
        const std::wstring share = platform::SystemPathOf("\\\\server\\share\\" + chain.path);
        if (share.compare(0, 21, L"\\\\?\\UNC\\server\\share\\") != 0)
            return Fail("a share named " + Narrow(share));
        // A short path has to come back unchanged, with its slash and still relative.
        if (platform::SystemPathOf("short/data.pak") != L"short/data.pak")
            return Fail("a short path named " + Narrow(platform::SystemPathOf("short/data.pak")));
        return Pass("\\\\?\\ and the full path (" + Text(static_cast<long long>(whole.size())) +
                    " characters), \\\\?\\UNC\\ for a share; a short path as given");
    });
    rows.emplace_back("long path: examine a folder and a file beyond 260 characters", [] {
        const LongFolder& chain = LongChain();
        // Checks the premise first, so a chain that could not be made is reported as that and not
        // as a wrong answer of the layer.
        if (chain.path.size() < 260 || !Exists(chain.whole + L"\\data.pak"))
            return Fail("the folder chain could not be made");
        const EntryKind folder = platform::Examine(chain.path);
        const EntryKind file = platform::Examine(chain.path + "/data.pak");
        const EntryKind missing = platform::Examine(chain.path + "/nothing");
        if (folder != EntryKind::Directory || file != EntryKind::File || missing != EntryKind::Missing)
            return Fail(std::string("seen as ") + Name(folder) + ", " + Name(file) + ", " + Name(missing));
        return Pass(LongDetail("Directory, File, Missing"));
    });
    rows.emplace_back("long path: read a file beyond 260 characters", [] {
        const LongFolder& chain = LongChain();
        std::string bytes;
        const bool read = platform::ReadRegularFile(chain.path + "/data.pak",
                                                    [&bytes](const unsigned char* b, std::size_t size) {
                                                        bytes.append(reinterpret_cast<const char*>(b), size);
                                                    });
        if (!read || bytes != "published bytes")
            return Fail(read ? "read \"" + bytes + "\"" : "not read");
        return Pass(LongDetail("its bytes"));
    });
    rows.emplace_back("long path: replace a file beyond 260 characters, and one whose .new alone passes it", [] {
        const LongFolder& chain = LongChain();
        std::string error;
        // Twice, because the first call creates the file and the second has to rename over an
        // existing one, both at this depth.
        if (!platform::ReplaceFile(chain.path + "/summary", "first\n", error) ||
            !platform::ReplaceFile(chain.path + "/summary", "second\n", error))
            return Fail(error);
        if (Read(chain.whole + L"\\summary") != "second\n" || Exists(chain.whole + L"\\summary.new"))
            return Fail("it holds \"" + Read(chain.whole + L"\\summary") + "\"");
        // A file whose full path is 259 characters, the most the classic
        // calls take: the name written beside it has 263.
        const std::wstring edge = Folder(L"edge");
        // What the full path has before the name: the current directory, a separator, "edge" and
        // another separator. For a directory of 10 characters that is 16, so the name gets 243
        // letters and the path has 259; with ".new" it has 263.
        const size_t fixed = CurrentDirectory().size() + 1 + edge.size() + 1;
        // The name needs at least one letter. A working directory too long for that leaves nothing
        // to test, and the row passes on its first half and says so.
        if (fixed + 1 > 259)
            return Pass(LongDetail("replaced") + "; the working directory is too long for the second file");
        const std::string name(259 - fixed, 'e');
        if (!platform::ReplaceFile(Narrow(edge) + "/" + name, "edge\n", error))
            return Fail(error);
        // Read back with the prefix, so the table's own check does not depend on the limit that is
        // being tested.
        const std::wstring whole = L"\\\\?\\" + CurrentDirectory() + L"\\" + edge + L"\\" + Wide(name);
        if (Read(whole) != "edge\n" || Exists(whole + L".new"))
            return Fail("the file of 259 characters holds \"" + Read(whole) + "\"");
        return Pass(LongDetail("replaced twice") + "; a file of 259 characters replaced through a .new of 263");
    });
    rows.emplace_back("long path: flush files beyond 260 characters", [] {
        const LongFolder& chain = LongChain();
        // A file, a folder and a file: the folder in the middle has to be passed over without
        // ending the call.
        const std::vector<std::string> names = {"data.pak", "inner", "summary"};
        std::string error;
        if (!platform::FlushFiles(chain.path, names.size(), Names(names), error))
            return Fail(error);
        return Pass(LongDetail("true"));
    });
    rows.emplace_back("long path: lock a folder beyond 260 characters", [] {
        const LongFolder& chain = LongChain();
        std::string error;
        const LockResult result = platform::LockDirectory(chain.path, error);
        if (result != LockResult::Held)
            return Fail(std::string(Name(result)) + " " + error);
        return Pass(LongDetail("Held"));
    });
    return rows;
}

} // namespace

// One program in two parts: called with the arguments of a role it acts as one of the helper
// processes, otherwise it runs the table. Building the list already makes files for some groups of
// rows; the rows then run one after another, in the order of the list, in this one process, so a
// lock or a hold taken by the table stays with it.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::wstring> args(argv + 1, argv + argc);
    bool handled = false;
    // Has to come before the list is built, or each helper process would make the rows' files
    // again and start helpers of its own.
    const int status = RunRole(args, handled);
    if (handled)
        return status;

    std::vector<std::pair<std::string, std::function<Result()>>> rows = {
        {"quit request: a window with a message loop ends on WM_QUIT", QuitWindowEnds},
        {"quit request: one taking longer is left after the 500 ms wait", QuitSlowIsLeftAfterWait},
        {"quit request: a program without a window is left running", QuitWindowlessIsLeftRunning},
        {"quit request: a child that ended, its handle held, counts as ended", QuitEndedChildIsOk},
        {"quit request: reaches only that process, not its child", QuitReachesOnlyThatProcess},
        {"quit request: a process the layer did not start is left alone", QuitUnrelatedIsLeftAlone},
        {"quit request: a process we may not open is AccessDenied", QuitAccessDenied},
    };
    for (auto& row : BadIdRows())
        rows.push_back(row);
    rows.emplace_back("is-running: follows the held process", IsRunningFollowsTheProcess);
    rows.emplace_back("command line: program with blanks, \"Player One\", backslashes before a quote",
                      CommandLineQuoting);
    rows.emplace_back("update script: started (an .exe stands in for up.bat)", StandInRan);
    rows.emplace_back("update script: hidden", StandInHidden);
    rows.emplace_back("update script: first thread at idle priority", StandInIdleThread);
    rows.emplace_back("update script: in the idle priority class", StandInIdleClass);
    rows.emplace_back("update script: the starter had raised itself by the script's first instruction",
                      StarterRaisedFirst);
    rows.emplace_back("update script: the starter stays raised", StarterStaysRaised);
    rows.emplace_back("update script: no inherited handle", StandInNoInheritedHandle);
    rows.emplace_back("update script: runs in the working directory", StandInWorkingDirectory);
    rows.emplace_back("update script: detached, it outlives its starter", StandInOutlivesStarter);
    rows.emplace_back("update script: really scheduled at idle priority", IdleScheduling);
    rows.emplace_back("update script: up.bat in a folder with blanks, by the command interpreter", BatchFile);
    rows.emplace_back("update script: the claim is removed and the script runs once", ClaimRunsOnce);
    rows.emplace_back("update script: a claim held open by another is not removed, nothing runs", ClaimHeldOpen);
    for (auto& row : DeathRows())
        rows.push_back(row);
    for (auto& row : RefusalRows())
        rows.push_back(row);
    for (auto& row : ExamineRows())
        rows.push_back(row);
    // Moved because the list is a temporary; the other groups are copied in, with the same effect.
    for (auto& row : ReadRows())
        rows.push_back(std::move(row));
    for (auto& row : ReparseTagRows())
        rows.push_back(row);
    for (auto& row : OtherReparsePointRows())
        rows.push_back(row);
    rows.emplace_back("summary reader: ..\\x and C:x lead out of the data directory here",
                      SummaryPathsFollowWindowsRules);
    rows.emplace_back("lock: exclusive between two processes", LockExclusive);
    rows.emplace_back("lock: the folder stays usable to others", LockLeavesFolderUsable);
    rows.emplace_back("lock: released when the holder is killed", LockReleasedOnKill);
    rows.emplace_back("lock: not inherited by a child", LockNotInherited);
    rows.emplace_back("lock: taken twice in one process (by any name) is Held, as on POSIX", LockTwiceInOneProcess);
    for (auto& row : LockFailureRows())
        rows.push_back(row);
    rows.emplace_back("replace: a new file, nothing left beside it", ReplaceNew);
    rows.emplace_back("replace: an existing file", ReplaceExisting);
    rows.emplace_back("replace: a read-only leftover beside it is cleared", ReplaceClearsLeftover);
    rows.emplace_back("replace: a folder in the way fails, naming the path, nothing changed", ReplaceFolderInTheWay);
    rows.emplace_back("replace: a name that is not ASCII", ReplaceNotAscii);
    rows.emplace_back("replace: killed at any moment leaves the old or the new file whole", ReplaceKilled);
    rows.emplace_back("replace: a link at the path is replaced, not written through", ReplaceLink);
    rows.emplace_back("replace: the file held by another for about 200 ms: replaced once let go",
                      ReplaceHeldForAMoment);
    rows.emplace_back("replace: the file held by another for good: false with the system's words, in bounded time",
                      ReplaceHeldForGood);
    rows.emplace_back("flush: a folder in the list is skipped", FlushSkipsFolder);
    rows.emplace_back("flush: files held by another without sharing are skipped after a bounded wait",
                      FlushSkipsHeldFiles);
    rows.emplace_back("flush: a name the system refuses still fails", FlushOtherFailureFails);
    for (auto& row : DiskErrorRows())
        rows.push_back(row);
    for (auto& row : LongPathRows())
        rows.push_back(row);

    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (auto& row : rows)
    {
        const Result result = row.second();
        const char* mark = result.outcome == Outcome::Pass ? "pass" : result.outcome == Outcome::Fail ? "FAIL" : "skip";
        std::printf("%s  %s%s%s\n", mark, row.first.c_str(), result.detail.empty() ? "" : ": ", result.detail.c_str());
        // Written out after each row, so that the lines so far are kept if a later row hangs or
        // ends the process, also when the output goes to a file.
        std::fflush(stdout);
        (result.outcome == Outcome::Pass ? passed : result.outcome == Outcome::Fail ? failed : skipped)++;
    }
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    // Skipped rows do not count against the run; the line above shows how many there were.
    return failed == 0 ? 0 : 1;
}
